"""Builds a tiny, randomly initialised Llama-style causal model and a word-level tokenizer in a
directory, with no download: a base model the trainer can load like any Hugging Face model.
Runs in the training environment:  python tiny_model.py DIRECTORY"""

import sys


def build(directory):
    import torch
    from tokenizers import Tokenizer, models, pre_tokenizers
    from transformers import LlamaConfig, LlamaForCausalLM, PreTrainedTokenizerFast

    specials = ["<unk>", "<s>", "<|im_start|>", "<|im_end|>"]
    words = ("system user assistant they like it short plans walk then work rough day tell me keep brief "
             "warm . , ? !").split()
    vocabulary = {token: index for index, token in enumerate(specials + words)}
    tokenizer = Tokenizer(models.WordLevel(vocab=vocabulary, unk_token="<unk>"))
    tokenizer.pre_tokenizer = pre_tokenizers.Sequence(
        [pre_tokenizers.Split("<|im_start|>", "isolated"), pre_tokenizers.Split("<|im_end|>", "isolated"),
         pre_tokenizers.WhitespaceSplit()])
    wrapped = PreTrainedTokenizerFast(tokenizer_object=tokenizer, unk_token="<unk>", bos_token="<s>",
                                      eos_token="<|im_end|>", additional_special_tokens=["<|im_start|>"])

    torch.manual_seed(0)
    config = LlamaConfig(vocab_size=len(vocabulary), hidden_size=32, intermediate_size=64, num_hidden_layers=2,
                         num_attention_heads=4, num_key_value_heads=4, max_position_embeddings=128,
                         bos_token_id=1, eos_token_id=3)
    LlamaForCausalLM(config).save_pretrained(directory)
    wrapped.save_pretrained(directory)


if __name__ == "__main__":
    build(sys.argv[1])
