#!/usr/bin/env bash
# Installs the stack nightly fine-tuning needs, on demand: a Python virtual environment with
# PyTorch, transformers, PEFT, TRL and datasets (bitsandbytes too when an NVIDIA GPU is present),
# and llama.cpp's GGUF converter scripts. It downloads several gigabytes from PyPI and GitHub,
# which is why the ordinary set-up does not run it.
#
#   bash scripts/setup-training.sh
#
#   TRAINING_ENV       where the environment goes (default: $ORVANTA_HOME/training-env, with
#                      ORVANTA_HOME defaulting to ~/.orvanta), the place the daemon looks when
#                      FINETUNE_PYTHON is not set
#   LLAMA_CPP_REF      the llama.cpp release tag the converters come from (default: b4500, a
#                      fixed release: the daemon runs these scripts, so they never follow a
#                      moving branch unless asked to)
#   TORCH_INDEX_URL    a PyTorch wheel index, e.g. https://download.pytorch.org/whl/cpu for a
#                      CPU-only build (default: PyPI's own wheels)
#
# The converters go to tools/ in the installation root (the defaults of LORA_CONVERT_SCRIPT and
# GGUF_CONVERT_SCRIPT); existing ones are kept. Restart the daemon afterwards.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
home="${ORVANTA_HOME:-$HOME/.orvanta}"
env_dir="${TRAINING_ENV:-$home/training-env}"
llama_ref="${LLAMA_CPP_REF:-b4500}"

python="$(command -v python3 || true)"
if [[ -z "$python" ]]; then
    echo "python3 is needed (Debian: apt-get install python3 python3-venv)" >&2
    exit 1
fi
if ! "$python" -c 'import venv, ensurepip' 2>/dev/null; then
    echo "python3's venv module is needed (Debian: apt-get install python3-venv)" >&2
    exit 1
fi

echo "Creating the training environment in $env_dir"
mkdir -p "$(dirname "$env_dir")"
"$python" -m venv "$env_dir"
pip=("$env_dir/bin/python3" -m pip install --upgrade)
"${pip[@]}" pip

if [[ -n "${TORCH_INDEX_URL:-}" ]]; then
    "${pip[@]}" --index-url "$TORCH_INDEX_URL" torch
else
    "${pip[@]}" torch
fi
"${pip[@]}" transformers peft trl datasets accelerate safetensors sentencepiece protobuf huggingface_hub \
    gguf numpy
if command -v nvidia-smi >/dev/null 2>&1 && nvidia-smi -L >/dev/null 2>&1; then
    echo "NVIDIA GPU found: installing bitsandbytes for 4-bit training"
    "${pip[@]}" bitsandbytes
fi

tools="$root/tools"
if [[ -f "$tools/convert_lora_to_gguf.py" && -f "$tools/convert_hf_to_gguf.py" ]]; then
    echo "GGUF converters already in $tools"
else
    command -v git >/dev/null 2>&1 || { echo "git is needed to fetch llama.cpp's converters" >&2; exit 1; }
    scratch="$(mktemp -d)"
    trap 'rm -rf "$scratch"' EXIT
    echo "Fetching llama.cpp's GGUF converters ($llama_ref)"
    git clone --quiet --depth 1 --branch "$llama_ref" --filter=blob:none --sparse \
        https://github.com/ggml-org/llama.cpp "$scratch/llama.cpp"
    git -C "$scratch/llama.cpp" sparse-checkout set --no-cone '/convert_hf_to_gguf.py' '/convert_lora_to_gguf.py' \
        '/gguf-py/'
    mkdir -p "$tools"
    cp "$scratch/llama.cpp/convert_hf_to_gguf.py" "$scratch/llama.cpp/convert_lora_to_gguf.py" "$tools/"
    # The converters track their own gguf package, newer than PyPI's at times.
    "${pip[@]}" "$scratch/llama.cpp/gguf-py"
fi

"$env_dir/bin/python3" -c 'import torch, transformers, peft, trl, datasets, gguf' \
    || { echo "The training environment does not import its stack" >&2; exit 1; }
echo "Training environment ready: $env_dir/bin/python3"
if [[ "$env_dir" != "$home/training-env" ]]; then
    echo "Set FINETUNE_PYTHON=$env_dir/bin/python3 (environment or .env) so the daemon uses it."
fi
