"""The trainer for real: a tiny random model built locally, three pairs, a few steps on the CPU, and
an adapter directory holding weights and tokenizer files. Needs the training environment that
scripts/setup-training.sh creates; without it this test is skipped (exit status 77) with a message
saying where it looked.

The environment's interpreter is FINETUNE_PYTHON when set, else training-env under ORVANTA_HOME
(default ~/.orvanta). Prints the trainer's wall time and peak resident memory."""

import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TRAINER = os.path.join(HERE, "..", "..", "training", "lora_train.py")
SKIPPED = 77
STACK = ["torch", "transformers", "peft", "trl", "datasets", "tokenizers"]


def training_python():
    given = os.environ.get("FINETUNE_PYTHON")
    if given:
        return given
    home = os.environ.get("ORVANTA_HOME") or os.path.join(os.path.expanduser("~"), ".orvanta")
    return os.path.join(home, "training-env", "bin", "python3")


def environment_problem(python):
    if not os.path.exists(python):
        return f"no training environment at {python} (scripts/setup-training.sh creates it)"
    probe = subprocess.run([python, "-c", "import " + ", ".join(STACK)], capture_output=True, text=True)
    if probe.returncode != 0:
        lines = probe.stderr.strip().splitlines()
        return f"the training environment at {python} lacks its stack: {lines[-1] if lines else probe.returncode}"
    return None


PAIRS = [
    {"trait_source": "brief", "system": "they like it short .", "user": "plans ?", "assistant": "walk , then work ."},
    {"trait_source": "warm", "system": "they like it warm .", "user": "rough day .", "assistant": "tell me ."},
    {"trait_source": "brief", "system": "keep brief .", "user": "work ?", "assistant": "then walk !"},
]


class RealTraining(unittest.TestCase):
    def test_tiny_model_trains_an_adapter_on_the_cpu(self):
        python = training_python()
        with tempfile.TemporaryDirectory(prefix="orvanta-lora-real-") as scratch:
            model = os.path.join(scratch, "tiny-model")
            subprocess.run([python, os.path.join(HERE, "tiny_model.py"), model], check=True, timeout=600)
            adapter = os.path.join(scratch, "adapter.new")
            result = os.path.join(scratch, "result.json")
            job = os.path.join(scratch, "job.json")
            with open(job, "w", encoding="utf-8") as file:
                json.dump({"hf_model_id": model, "training_pairs": PAIRS, "adapter_dir": adapter,
                           "result_file": result,
                           "settings": {"LORA_R": 4, "LORA_ALPHA": 8, "LORA_TARGET_MODULES": "q_proj,v_proj",
                                        "FINETUNE_MAX_LENGTH": 64, "FINETUNE_BATCH_SIZE": 1,
                                        "FINETUNE_GRAD_ACCUM": 1, "FINETUNE_EPOCHS": 1}}, file)

            # The CPU only, and no network: the model is local.
            env = dict(os.environ, CUDA_VISIBLE_DEVICES="", HF_HUB_OFFLINE="1", TRANSFORMERS_OFFLINE="1")
            started = time.monotonic()
            child = subprocess.Popen([python, TRAINER, job], env=env, stderr=subprocess.PIPE, text=True)
            stderr = child.stderr.read()
            _, status, usage = os.wait4(child.pid, 0)
            child.returncode = os.waitstatus_to_exitcode(status)
            wall = time.monotonic() - started

            self.assertEqual(child.returncode, 0, stderr[-4000:])
            print(f"\ntrainer: {wall:.1f} s wall, peak RSS {usage.ru_maxrss / 1024:.0f} MiB", file=sys.stderr)
            files = set(os.listdir(adapter))
            self.assertIn("adapter_config.json", files)
            self.assertTrue({"adapter_model.safetensors", "adapter_model.bin"} & files, files)
            self.assertTrue({"tokenizer.json", "tokenizer_config.json"} <= files, files)
            self.assertFalse({"model.safetensors", "pytorch_model.bin"} & files, "the base model was saved too")
            with open(result, encoding="utf-8") as file:
                self.assertEqual(json.load(file), {"base_model_dir": os.path.abspath(model)})
            with open(os.path.join(adapter, "adapter_config.json"), encoding="utf-8") as file:
                config = json.load(file)
            self.assertEqual((config["r"], config["lora_alpha"]), (4, 8))
            self.assertEqual(sorted(config["target_modules"]), ["q_proj", "v_proj"])


if __name__ == "__main__":
    problem = environment_problem(training_python())
    if problem:
        print(f"Skipped: {problem}")
        sys.exit(SKIPPED)
    unittest.main()
