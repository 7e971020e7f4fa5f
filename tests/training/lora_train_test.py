"""The trainer's parts that need no training stack: the ChatML text, the job and its settings, the
device choice, the model loading and trainer options it derives, and how it exits without its stack.
Runs with the system python3 (standard library only)."""

import json
import os
import subprocess
import sys
import tempfile
import types
import unittest

TRAINING_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "training")
TRAINER = os.path.join(TRAINING_DIR, "lora_train.py")
sys.path.insert(0, TRAINING_DIR)

import lora_train  # noqa: E402


def job(**changes):
    made = {
        "hf_model_id": "Qwen/Qwen2.5-0.5B-Instruct",
        "training_pairs": [{"trait_source": "brief", "system": "s", "user": "u", "assistant": "a"}],
        "adapter_dir": "/tmp/adapter.new",
        "result_file": "/tmp/result.json",
        "settings": {},
    }
    made.update(changes)
    return made


class ChatmlText(unittest.TestCase):
    def test_whole_pair(self):
        self.assertEqual(
            lora_train.chatml_text({"system": "They like it short.", "user": "Plans?", "assistant": "Walk."}),
            "<|im_start|>system\nThey like it short.<|im_end|>\n<|im_start|>user\nPlans?<|im_end|>\n"
            "<|im_start|>assistant\nWalk.<|im_end|>",
        )

    def test_missing_and_null_members_are_empty_text(self):
        self.assertEqual(
            lora_train.chatml_text({"user": "Hi", "assistant": None}),
            "<|im_start|>system\n<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n<|im_end|>",
        )

    def test_braces_in_texts_are_kept(self):
        self.assertIn("{assistant} {0}", lora_train.chatml_text({"user": "{assistant} {0}"}))


class Settings(unittest.TestCase):
    def test_defaults(self):
        settings = lora_train.read_settings({})
        self.assertEqual(settings["LORA_R"], 8)
        self.assertEqual(settings["LORA_TARGET_MODULES"], ["q_proj", "k_proj", "v_proj", "o_proj"])
        self.assertEqual(settings["FINETUNE_LEARNING_RATE"], 2e-4)
        self.assertIs(settings["FINETUNE_GRADIENT_CHECKPOINTING"], False)

    def test_target_modules(self):
        cases = {
            "all-linear stays one text": ("all-linear", "all-linear"),
            "a text is split at commas": (" q_proj , ,v_proj", ["q_proj", "v_proj"]),
            "a list is taken as it is": (["q_proj", "o_proj"], ["q_proj", "o_proj"]),
        }
        for name, (given, expected) in cases.items():
            with self.subTest(name):
                self.assertEqual(lora_train.read_settings({"LORA_TARGET_MODULES": given})["LORA_TARGET_MODULES"],
                                 expected)

    def test_parsed_values(self):
        settings = lora_train.read_settings(
            {"LORA_R": 16, "LORA_DROPOUT": "0.1", "FINETUNE_LEARNING_RATE": 1e-5,
             "FINETUNE_GRADIENT_CHECKPOINTING": "TRUE"})
        self.assertEqual((settings["LORA_R"], settings["LORA_DROPOUT"]), (16, 0.1))
        self.assertEqual(settings["FINETUNE_LEARNING_RATE"], 1e-5)
        self.assertIs(settings["FINETUNE_GRADIENT_CHECKPOINTING"], True)
        for text in ("1", "yes"):
            with self.subTest(text):
                self.assertIs(lora_train.read_settings({"FINETUNE_GRADIENT_CHECKPOINTING": text})[
                    "FINETUNE_GRADIENT_CHECKPOINTING"], False)

    def test_bad_values_name_the_setting(self):
        cases = {
            "not a number": ("LORA_DROPOUT", "lots"),
            "a boolean as a number": ("LORA_R", True),
            "a fraction of an epoch": ("FINETUNE_EPOCHS", 1.5),
            "no batch": ("FINETUNE_BATCH_SIZE", 0),
            "no modules": ("LORA_TARGET_MODULES", []),
            "modules that are not names": ("LORA_TARGET_MODULES", ["q_proj", 3]),
        }
        for name, (setting, value) in cases.items():
            with self.subTest(name):
                with self.assertRaisesRegex(lora_train.JobError, setting):
                    lora_train.read_settings({setting: value})


class Job(unittest.TestCase):
    def read(self, content):
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as file:
            file.write(content if isinstance(content, str) else json.dumps(content))
        self.addCleanup(os.unlink, file.name)
        return lora_train.read_job(file.name)

    def test_good_job_has_parsed_settings(self):
        read = self.read(job(settings={"LORA_TARGET_MODULES": "all-linear"}))
        self.assertEqual(read["settings"]["LORA_TARGET_MODULES"], "all-linear")
        self.assertEqual(read["settings"]["FINETUNE_EPOCHS"], 1)

    def test_unusable_jobs(self):
        cases = {
            "not JSON": ("{", "cannot read"),
            "not an object": ([], "object"),
            "no model": (job(hf_model_id=""), "hf_model_id"),
            "no adapter directory": (job(adapter_dir=None), "adapter_dir"),
            "no pairs": (job(training_pairs=[]), "no training pairs"),
            "a pair that is not an object": (job(training_pairs=[{"user": "u"}, "hi"]), "pair 2 is not an object"),
            "a text member that is not text": (job(training_pairs=[{"user": 5}]), "'user' that is not text"),
        }
        for name, (content, message) in cases.items():
            with self.subTest(name):
                with self.assertRaisesRegex(lora_train.JobError, message):
                    self.read(content)


def fake_torch(cuda, mps):
    backends = types.SimpleNamespace(mps=types.SimpleNamespace(is_available=lambda: mps)) if mps is not None else None
    torch = types.SimpleNamespace(cuda=types.SimpleNamespace(is_available=lambda: cuda), float16="float16",
                                  bfloat16="bfloat16")
    if backends is not None:
        torch.backends = backends
    return torch


class Device(unittest.TestCase):
    def test_cuda_then_mps_then_cpu(self):
        cases = {
            "CUDA wins over MPS": (True, True, "cuda"),
            "MPS without CUDA": (False, True, "mps"),
            "CPU without either": (False, False, "cpu"),
            "CPU on a torch without MPS support": (False, None, "cpu"),
        }
        for name, (cuda, mps, expected) in cases.items():
            with self.subTest(name):
                self.assertEqual(lora_train.choose_device(fake_torch(cuda, mps)), expected)

    def test_model_loading(self):
        transformers = types.SimpleNamespace(BitsAndBytesConfig=lambda **options: options)
        cases = {
            "4-bit NF4 on CUDA with bitsandbytes, no placement": (
                "cuda", True,
                ({"torch_dtype": "float16",
                  "quantization_config": {"load_in_4bit": True, "bnb_4bit_quant_type": "nf4",
                                          "bnb_4bit_compute_dtype": "float16"}}, None)),
            "float16 on CUDA without bitsandbytes": ("cuda", False, ({"torch_dtype": "float16"}, "cuda")),
            "bfloat16 on MPS": ("mps", True, ({"torch_dtype": "bfloat16"}, "mps")),
            "bfloat16 on the CPU": ("cpu", False, ({"torch_dtype": "bfloat16"}, "cpu")),
        }
        for name, (device, quantisation, expected) in cases.items():
            with self.subTest(name):
                stack = {"torch": fake_torch(device == "cuda", False), "transformers": transformers,
                         "quantisation": quantisation}
                self.assertEqual(lora_train.model_loading(stack, device), expected)


class TrainerOptions(unittest.TestCase):
    ALL = {"output_dir", "dataset_text_field", "per_device_train_batch_size", "gradient_accumulation_steps",
           "num_train_epochs", "learning_rate", "fp16", "bf16", "use_cpu", "gradient_checkpointing", "logging_steps",
           "save_strategy", "report_to", "disable_tqdm"}

    def options(self, device, accepted):
        return lora_train.trainer_options(lora_train.read_settings({}), device, "/tmp/scratch", accepted)

    def test_cpu_run(self):
        options = self.options("cpu", self.ALL | {"max_length"})
        self.assertEqual(options["max_length"], 512)
        self.assertEqual((options["use_cpu"], options["fp16"], options["bf16"]), (True, False, False))
        self.assertEqual((options["logging_steps"], options["save_strategy"], options["report_to"]), (10, "no", "none"))
        self.assertEqual((options["per_device_train_batch_size"], options["gradient_accumulation_steps"]), (2, 4))
        self.assertEqual(options["dataset_text_field"], "text")

    def test_cuda_mixed_precision_in_float16_only(self):
        options = self.options("cuda", self.ALL | {"max_length"})
        self.assertEqual((options["use_cpu"], options["fp16"], options["bf16"]), (False, True, False))

    def test_older_trl_names_the_sequence_limit_differently(self):
        options = self.options("cpu", (self.ALL - {"disable_tqdm"}) | {"max_seq_length"})
        self.assertEqual(options["max_seq_length"], 512)
        self.assertNotIn("max_length", options)
        self.assertNotIn("disable_tqdm", options, "an option the installed trl does not take is left out")


class Exit(unittest.TestCase):
    def write_job(self, content):
        directory = tempfile.mkdtemp()
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", directory], check=False))
        path = os.path.join(directory, "job.json")
        with open(path, "w", encoding="utf-8") as file:
            json.dump(content, file)
        return path

    def test_missing_stack_exits_with_its_own_code_and_names_what_is_missing(self):
        path = self.write_job(job())
        # torch set to None in sys.modules makes `import torch` fail, whatever is installed.
        runner = ("import runpy, sys; sys.modules['torch'] = None; sys.argv = ['lora_train.py', sys.argv[1]]; "
                  "runpy.run_path(%r, run_name='__main__')" % TRAINER)
        ended = subprocess.run([sys.executable, "-c", runner, path], capture_output=True, text=True, timeout=60)
        self.assertEqual(ended.returncode, lora_train.EXIT_MISSING_DEPENDENCIES, ended.stderr)
        self.assertIn("torch", ended.stderr.strip().splitlines()[-1])

    def test_unusable_job_fails_before_loading_the_stack(self):
        path = self.write_job(job(training_pairs=[]))

        def loader():
            raise AssertionError("the stack was loaded")

        self.assertEqual(lora_train.main([path], stack_loader=loader), 1)

    def test_local_model_directory_is_its_own_base(self):
        with tempfile.TemporaryDirectory() as directory:
            self.assertEqual(lora_train.cached_base_model(directory), os.path.abspath(directory))


if __name__ == "__main__":
    unittest.main()
