#!/usr/bin/env python3
"""Trains a LoRA adapter for a causal language model on a persona's training pairs.

Orvanta's daemon runs this program as a child process in the training environment that
scripts/setup-training.sh creates:

    python3 lora_train.py JOB.json

The job file holds:
    hf_model_id      the base model: a Hugging Face id, or a local model directory
    training_pairs   [{"system", "user", "assistant", ...}, ...]
    adapter_dir      a new directory to save the adapter weights and tokenizer files into
    result_file      where to write {"base_model_dir": <the base model's directory in the local
                     Hugging Face cache, or null>}, which the daemon hands to the GGUF converter
    settings         LORA_R, LORA_ALPHA, LORA_DROPOUT, LORA_TARGET_MODULES, FINETUNE_MAX_LENGTH,
                     FINETUNE_BATCH_SIZE, FINETUNE_GRAD_ACCUM, FINETUNE_EPOCHS,
                     FINETUNE_LEARNING_RATE, FINETUNE_GRADIENT_CHECKPOINTING

Exit status: 0 when the adapter and the result file are written; EXIT_MISSING_DEPENDENCIES when
the training stack cannot be imported (the last line of standard error says what is missing);
1 for any other failure (with its traceback on standard error).

Only the standard library is imported at module level, so the pure parts below can be used and
tested without the training stack.
"""

import gc
import json
import os
import sys
import tempfile

EXIT_MISSING_DEPENDENCIES = 3

CHATML_TEMPLATE = (
    "<|im_start|>system\n{system}<|im_end|>\n"
    "<|im_start|>user\n{user}<|im_end|>\n"
    "<|im_start|>assistant\n{assistant}<|im_end|>"
)

# Setting name -> (parser, default). The defaults are the daemon's own, for running this program by hand.
SETTINGS = {
    "LORA_R": (int, 8),
    "LORA_ALPHA": (int, 16),
    "LORA_DROPOUT": (float, 0.05),
    "LORA_TARGET_MODULES": (None, ["q_proj", "k_proj", "v_proj", "o_proj"]),
    "FINETUNE_MAX_LENGTH": (int, 512),
    "FINETUNE_BATCH_SIZE": (int, 2),
    "FINETUNE_GRAD_ACCUM": (int, 4),
    "FINETUNE_EPOCHS": (int, 1),
    "FINETUNE_LEARNING_RATE": (float, 2e-4),
    "FINETUNE_GRADIENT_CHECKPOINTING": (None, False),
}


class JobError(ValueError):
    """The job file cannot be used."""


class MissingDependencies(Exception):
    """The training stack cannot be imported."""


def chatml_text(pair):
    """One training example: the pair's texts in the ChatML template, the empty text for a missing one."""
    return CHATML_TEMPLATE.format(
        system=pair.get("system") or "",
        user=pair.get("user") or "",
        assistant=pair.get("assistant") or "",
    )


def target_modules(value):
    """The modules LoRA attaches to: "all-linear" stays one text; a text of names is split at commas
    (pieces trimmed, empty ones dropped); a list of names is taken as it is."""
    if value == "all-linear":
        return value
    if isinstance(value, str):
        return [piece.strip() for piece in value.split(",") if piece.strip()]
    if isinstance(value, list) and value and all(isinstance(name, str) and name for name in value):
        return list(value)
    raise JobError(f"LORA_TARGET_MODULES must be 'all-linear' or a list of module names, not {value!r}")


def _flag(value):
    if isinstance(value, bool):
        return value
    if isinstance(value, str):
        return value.lower() == "true"
    raise JobError(f"FINETUNE_GRADIENT_CHECKPOINTING must be a boolean, not {value!r}")


def _number(name, parse, value):
    # A bool is an int to Python; as a number setting it is a mistake.
    if isinstance(value, bool):
        raise JobError(f"{name} must be a number, not {value!r}")
    try:
        number = parse(value)
    except (TypeError, ValueError):
        raise JobError(f"{name} must be a number, not {value!r}") from None
    if parse is int and isinstance(value, float) and value != number:
        raise JobError(f"{name} must be a whole number, not {value!r}")
    return number


def read_settings(given):
    """The training settings of a job, each parsed, with the defaults for missing ones."""
    if not isinstance(given, dict):
        raise JobError("settings must be an object")
    settings = {}
    for name, (parse, default) in SETTINGS.items():
        value = given.get(name, default)
        if name == "LORA_TARGET_MODULES":
            settings[name] = target_modules(value)
        elif name == "FINETUNE_GRADIENT_CHECKPOINTING":
            settings[name] = _flag(value)
        else:
            settings[name] = _number(name, parse, value)
    for name in ("LORA_R", "FINETUNE_MAX_LENGTH", "FINETUNE_BATCH_SIZE", "FINETUNE_GRAD_ACCUM", "FINETUNE_EPOCHS"):
        if settings[name] < 1:
            raise JobError(f"{name} must be at least 1, not {settings[name]}")
    return settings


def read_job(path):
    """The job file, checked: a text model id, a non-empty list of pairs with text members, the two
    output paths and the settings."""
    try:
        with open(path, encoding="utf-8") as file:
            job = json.load(file)
    except (OSError, ValueError) as error:
        raise JobError(f"cannot read the job file {path}: {error}") from None
    if not isinstance(job, dict):
        raise JobError("the job file must hold an object")
    for key in ("hf_model_id", "adapter_dir", "result_file"):
        if not isinstance(job.get(key), str) or not job[key]:
            raise JobError(f"the job has no {key}")
    pairs = job.get("training_pairs")
    if not isinstance(pairs, list) or not pairs:
        raise JobError("the job has no training pairs")
    for number, pair in enumerate(pairs, start=1):
        if not isinstance(pair, dict):
            raise JobError(f"training pair {number} is not an object")
        for field in ("system", "user", "assistant"):
            if pair.get(field) is not None and not isinstance(pair[field], str):
                raise JobError(f"training pair {number} has a '{field}' that is not text")
    job["settings"] = read_settings(job.get("settings", {}))
    return job


def choose_device(torch):
    """CUDA when available, else Apple's Metal (MPS) when available, else the CPU."""
    if torch.cuda.is_available():
        return "cuda"
    mps = getattr(getattr(torch, "backends", None), "mps", None)
    if mps is not None and mps.is_available():
        return "mps"
    return "cpu"


def load_stack():
    """The training stack's modules, or MissingDependencies naming what is missing."""
    try:
        import torch
        import datasets
        import peft
        import transformers
        import trl
    except ImportError as error:
        raise MissingDependencies(str(error)) from None
    try:
        import bitsandbytes  # noqa: F401  (only its presence matters)

        quantisation = True
    except Exception:  # a broken install (no CUDA libraries) is as good as none
        quantisation = False
    return {
        "torch": torch,
        "datasets": datasets,
        "peft": peft,
        "transformers": transformers,
        "trl": trl,
        "quantisation": quantisation,
    }


def model_loading(stack, device):
    """The keyword arguments that load the base model for `device`."""
    torch = stack["torch"]
    if device == "cuda":
        if stack["quantisation"]:
            quantised = stack["transformers"].BitsAndBytesConfig(
                load_in_4bit=True,
                bnb_4bit_quant_type="nf4",
                bnb_4bit_compute_dtype=torch.float16,
            )
            return {"torch_dtype": torch.float16, "quantization_config": quantised}, None
        return {"torch_dtype": torch.float16}, "cuda"
    return {"torch_dtype": torch.bfloat16}, device


def lora_config(stack, settings):
    peft = stack["peft"]
    return peft.LoraConfig(
        r=settings["LORA_R"],
        lora_alpha=settings["LORA_ALPHA"],
        lora_dropout=settings["LORA_DROPOUT"],
        target_modules=settings["LORA_TARGET_MODULES"],
        task_type=peft.TaskType.CAUSAL_LM,
    )


def trainer_options(settings, device, output_dir, accepted):
    """The supervised fine-tuning options, named as the installed trl names them (`accepted`: the names
    its SFTConfig takes; the sequence limit was renamed from max_seq_length to max_length)."""
    options = {
        "output_dir": output_dir,
        "dataset_text_field": "text",
        "per_device_train_batch_size": settings["FINETUNE_BATCH_SIZE"],
        "gradient_accumulation_steps": settings["FINETUNE_GRAD_ACCUM"],
        "num_train_epochs": settings["FINETUNE_EPOCHS"],
        "learning_rate": settings["FINETUNE_LEARNING_RATE"],
        "fp16": device == "cuda",
        "bf16": False,
        "use_cpu": device == "cpu",
        "gradient_checkpointing": settings["FINETUNE_GRADIENT_CHECKPOINTING"],
        "logging_steps": 10,
        "save_strategy": "no",
        "report_to": "none",
        # Progress bars would fill the daemon's capture of standard error for hours.
        "disable_tqdm": True,
    }
    limit = "max_length" if "max_length" in accepted and "max_seq_length" not in accepted else "max_seq_length"
    options[limit] = settings["FINETUNE_MAX_LENGTH"]
    return {name: value for name, value in options.items() if name in accepted}


def cached_base_model(hf_model_id):
    """The base model's directory: the id itself when it is a local directory, else its snapshot in the
    local Hugging Face cache, looked up without any network access; None when it is not there."""
    if os.path.isdir(hf_model_id):
        return os.path.abspath(hf_model_id)
    try:
        from huggingface_hub import snapshot_download

        return snapshot_download(hf_model_id, local_files_only=True)
    except Exception:
        return None


def _accepted_names(cls):
    import dataclasses
    import inspect

    if dataclasses.is_dataclass(cls):
        return {field.name for field in dataclasses.fields(cls)}
    return set(inspect.signature(cls).parameters)


def train(job, stack):
    """Trains the adapter the job describes and saves it (weights and tokenizer) into adapter_dir."""
    torch = stack["torch"]
    transformers = stack["transformers"]
    trl = stack["trl"]
    settings = job["settings"]
    hf_model_id = job["hf_model_id"]
    adapter_dir = job["adapter_dir"]

    device = choose_device(torch)
    print(f"Training on {device} with {len(job['training_pairs'])} pairs", file=sys.stderr, flush=True)

    tokenizer = transformers.AutoTokenizer.from_pretrained(hf_model_id)
    if tokenizer.pad_token is None:
        tokenizer.pad_token = tokenizer.eos_token

    loading, placement = model_loading(stack, device)
    model = transformers.AutoModelForCausalLM.from_pretrained(hf_model_id, **loading)
    if placement is not None:
        model = model.to(placement)
    model = stack["peft"].get_peft_model(model, lora_config(stack, settings))

    dataset = stack["datasets"].Dataset.from_dict({"text": [chatml_text(pair) for pair in job["training_pairs"]]})
    os.makedirs(adapter_dir, exist_ok=True)

    with tempfile.TemporaryDirectory(prefix="orvanta-lora-") as scratch:
        options = trainer_options(settings, device, scratch, _accepted_names(trl.SFTConfig))
        arguments = {"model": model, "args": trl.SFTConfig(**options), "train_dataset": dataset}
        trainer_names = _accepted_names(trl.SFTTrainer)
        arguments["processing_class" if "processing_class" in trainer_names else "tokenizer"] = tokenizer
        trainer = trl.SFTTrainer(**arguments)
        trainer.train()
        del trainer
        gc.collect()
        if torch.cuda.is_available():
            torch.cuda.empty_cache()

    # A PEFT model saves its adapter only: the base model is never merged or written.
    model.save_pretrained(adapter_dir)
    tokenizer.save_pretrained(adapter_dir)
    del model
    gc.collect()
    if torch.cuda.is_available():
        torch.cuda.empty_cache()


def write_result(path, base_model_dir):
    partial = path + ".partial"
    with open(partial, "w", encoding="utf-8") as file:
        json.dump({"base_model_dir": base_model_dir}, file)
    os.replace(partial, path)


def main(argv=None, stack_loader=load_stack):
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) != 1:
        print("usage: lora_train.py JOB.json", file=sys.stderr)
        return 2
    try:
        job = read_job(argv[0])
    except JobError as error:
        print(f"Unusable training job: {error}", file=sys.stderr)
        return 1
    try:
        stack = stack_loader()
    except MissingDependencies as error:
        print(error, file=sys.stderr)
        return EXIT_MISSING_DEPENDENCIES
    train(job, stack)
    write_result(job["result_file"], cached_base_model(job["hf_model_id"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
