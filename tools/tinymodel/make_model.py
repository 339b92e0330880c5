#!/usr/bin/env python3
"""Writes a random-weight Llama model folder in the MLX community layout.

The folder holds config.json, model.safetensors (affine-quantized projections and embedding:
uint32-packed codes with f16 scales and biases; f16 norms), tokenizer.json (byte-level BPE
shaped like Llama 3's: Split pre-tokenizer with the Llama 3 pattern, ByteLevel, special tokens
after the merged tokens) and tokenizer_config.json with a Llama 3.2 style chat template.

    make_model.py --shape gqa --out DIR        one of the tiny shapes (see SHAPES)
    make_model.py --shape llama-3b --out DIR   the real 3B shape, for benchmarks (1.8 GB)

Tiny models are deterministic for a given shape and seed.
"""
import argparse
import json
import os
import re
import shutil
import sys

import numpy as np

LLAMA3_PATTERN = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}|"
                  r" ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+")

NAMED_SPECIALS = ["<|begin_of_text|>", "<|end_of_text|>", "<|reserved_special_token_0|>",
                  "<|reserved_special_token_1|>", "<|finetune_right_pad_id|>", "<|step_id|>",
                  "<|start_header_id|>", "<|end_header_id|>", "<|eom_id|>", "<|eot_id|>",
                  "<|python_tag|>"]

# Shapes exercise head counts, GQA ratios, group sizes, bit widths, layer counts, explicit
# head_dim, RoPE scaling and an untied head.
SHAPES = {
    "mha": dict(hidden=64, inter=128, layers=2, heads=4, kv=4, head_dim=None, bits=4, group=32,
                rope="none", tied=True, vocab=512),
    "gqa": dict(hidden=96, inter=192, layers=3, heads=6, kv=2, head_dim=None, bits=4, group=32,
                rope="llama3", tied=True, vocab=512),
    "gqa4-g128": dict(hidden=128, inter=256, layers=2, heads=8, kv=2, head_dim=None, bits=4, group=128,
                      rope="llama3", tied=True, vocab=640),
    "headdim-g64": dict(hidden=128, inter=320, layers=2, heads=4, kv=1, head_dim=48, bits=4, group=64,
                        rope="llama3", tied=True, vocab=512),
    "int8-untied": dict(hidden=64, inter=192, layers=4, heads=4, kv=2, head_dim=None, bits=8, group=64,
                        rope="none", tied=False, vocab=512),
    # An untied head stored as plain F16 (no .scales): the loader's float fallback.
    "dense-head": dict(hidden=64, inter=128, layers=1, heads=2, kv=1, head_dim=None, bits=4, group=64,
                       rope="none", tied=False, dense_head=True, vocab=512),
    "llama-3b": dict(hidden=3072, inter=8192, layers=28, heads=24, kv=8, head_dim=128, bits=4, group=64,
                     rope="llama3", tied=True, vocab=128256),
}

CORPUS = """
In the beginning was the quiet hour before dawn, when the house is still and a heart can pray.
Let us read a psalm together and give thanks for mercy that is new every morning.
Grace and peace to you; may the Lord bless you and keep you, and make his face shine upon you.
What does it mean to love your neighbour? It means patience, kindness, forgiveness and hope.
Faith, hope and love remain, these three; but the greatest of these is love (1 Corinthians 13:13).
The Lord is my shepherd; I shall not want. He leads me beside still waters and restores my soul.
Questions about prayer, scripture and daily life are welcome here. Ask, and it will be given.
"""

CHAT_TEMPLATE = (
    "{{- bos_token }}\n"
    "{#- The system turn always carries the dates; a first system message adds its text. #}\n"
    "{%- if strftime_now is defined %}\n"
    "    {%- set date_string = strftime_now(\"%d %b %Y\") %}\n"
    "{%- else %}\n"
    "    {%- set date_string = \"26 Jul 2024\" %}\n"
    "{%- endif %}\n"
    "{%- if messages[0]['role'] == 'system' %}\n"
    "    {%- set system_message = messages[0]['content'] | trim %}\n"
    "    {%- set messages = messages[1:] %}\n"
    "{%- else %}\n"
    "    {%- set system_message = \"\" %}\n"
    "{%- endif %}\n"
    "{{- \"<|start_header_id|>system<|end_header_id|>\\n\\n\" }}\n"
    "{{- \"Cutting Knowledge Date: December 2023\\n\" }}\n"
    "{{- \"Today Date: \" + date_string + \"\\n\\n\" }}\n"
    "{{- system_message }}\n"
    "{{- \"<|eot_id|>\" }}\n"
    "{%- for message in messages %}\n"
    "    {{- '<|start_header_id|>' + message['role'] + '<|end_header_id|>\\n\\n' + message['content'] | trim + '<|eot_id|>' }}\n"
    "{%- endfor %}\n"
    "{%- if add_generation_prompt %}\n"
    "    {{- '<|start_header_id|>assistant<|end_header_id|>\\n\\n' }}\n"
    "{%- endif %}\n"
)


def bytes_to_unicode():
    """Byte-level BPE alphabet: printable bytes map to themselves, the rest to U+0100 onwards."""
    printable = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAC + 1)) + list(range(0xAE, 0xFF + 1))
    chars = printable[:]
    n = 0
    for b in range(256):
        if b not in printable:
            printable.append(b)
            chars.append(256 + n)
            n += 1
    return {b: chr(c) for b, c in zip(printable, chars)}


def learn_merges(count):
    """Greedy BPE over the corpus: the most frequent adjacent pair is merged, `count` times."""
    byte_map = bytes_to_unicode()
    words = {}
    for piece in re.findall(r"'s|'t|'re|'ve|'m|'ll|'d| ?[A-Za-z]+| ?[0-9]{1,3}| ?[^\sA-Za-z0-9]+|\s+", CORPUS):
        key = tuple(byte_map[b] for b in piece.encode("utf-8"))
        words[key] = words.get(key, 0) + 1
    merges = []
    for _ in range(count):
        pairs = {}
        for word, freq in words.items():
            for a, b in zip(word, word[1:]):
                pairs[(a, b)] = pairs.get((a, b), 0) + freq
        if not pairs:
            break
        best = max(sorted(pairs), key=lambda p: pairs[p])
        merges.append(best)
        merged = {}
        for word, freq in words.items():
            out, i = [], 0
            while i < len(word):
                if i + 1 < len(word) and (word[i], word[i + 1]) == best:
                    out.append(word[i] + word[i + 1])
                    i += 2
                else:
                    out.append(word[i])
                    i += 1
            merged[tuple(out)] = merged.get(tuple(out), 0) + freq
        words = merged
    return merges


def special_tokens(count):
    names = NAMED_SPECIALS[:]
    n = 2
    while len(names) < count:
        names.append("<|reserved_special_token_%d|>" % n)
        n += 1
    return names[:count]


def tokenizer_files(vocab_size):
    """Returns (tokenizer.json, tokenizer_config.json) dicts for a vocabulary of vocab_size ids."""
    byte_map = bytes_to_unicode()
    specials_count = 16
    vocab = {}
    for b in byte_map.values():
        vocab[b] = len(vocab)
    merge_budget = vocab_size - specials_count - len(vocab)
    merges = learn_merges(merge_budget)
    for a, b in merges:
        if a + b not in vocab:
            vocab[a + b] = len(vocab)
    specials = special_tokens(vocab_size - len(vocab))
    first_special = len(vocab)
    added = [dict(id=first_special + i, content=s, single_word=False, lstrip=False, rstrip=False,
                  normalized=False, special=True) for i, s in enumerate(specials)]
    bos = specials[0]
    tokenizer = {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": added,
        "normalizer": None,
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "Split", "pattern": {"Regex": LLAMA3_PATTERN}, "behavior": "Isolated", "invert": False},
            {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": False}]},
        "post_processor": {"type": "Sequence", "processors": [
            {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": False, "use_regex": True},
            {"type": "TemplateProcessing",
             "single": [{"SpecialToken": {"id": bos, "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}],
             "pair": [{"SpecialToken": {"id": bos, "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                      {"SpecialToken": {"id": bos, "type_id": 1}}, {"Sequence": {"id": "B", "type_id": 1}}],
             "special_tokens": {bos: {"id": bos, "ids": [first_special], "tokens": [bos]}}}]},
        "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": None,
                  "end_of_word_suffix": None, "fuse_unk": False, "byte_fallback": False, "ignore_merges": True,
                  "vocab": vocab, "merges": ["%s %s" % m for m in merges]},
    }
    config = tokenizer_config(added)
    return tokenizer, config, first_special


def tokenizer_config(added):
    return {
        "added_tokens_decoder": {str(t["id"]): {k: v for k, v in t.items() if k != "id"} for t in added},
        "bos_token": "<|begin_of_text|>",
        "chat_template": CHAT_TEMPLATE,
        "clean_up_tokenization_spaces": True,
        "eos_token": "<|eot_id|>",
        "model_input_names": ["input_ids", "attention_mask"],
        "model_max_length": 131072,
        "tokenizer_class": "PreTrainedTokenizerFast",
    }


def quantize(w, bits, group, rng):
    """Affine quantization along the input axis: w ~ scale * q + bias, q in 0..2^bits-1.

    Groups alternate at random between (bias = min, scale > 0) and (bias = max, scale < 0), so
    readers cannot assume signs. Returns (packed uint32 [O, I*bits/32], f16 scales, f16 biases).
    """
    o, i = w.shape
    levels = (1 << bits) - 1
    g = w.reshape(o, i // group, group)
    lo, hi = g.min(axis=2), g.max(axis=2)
    flip = rng.random(lo.shape) < 0.5
    span = np.maximum(hi - lo, 1e-6) / levels
    scale = np.where(flip, -span, span).astype(np.float16)
    bias = np.where(flip, hi, lo).astype(np.float16)
    s32, b32 = scale.astype(np.float32)[..., None], bias.astype(np.float32)[..., None]
    q = np.clip(np.rint((g - b32) / s32), 0, levels).astype(np.uint32).reshape(o, i)
    per_word = 32 // bits
    q = q.reshape(o, i // per_word, per_word)
    packed = np.zeros((o, i // per_word), dtype=np.uint32)
    for k in range(per_word):
        packed |= q[:, :, k] << np.uint32(bits * k)
    return packed, scale, bias


def random_quantized(o, i, bits, group, rng):
    """Random codes with scales sized for unit-variance activations (the 3B benchmark model)."""
    per_word = 32 // bits
    packed = rng.integers(0, 1 << 32, size=(o, i // per_word), dtype=np.uint32)
    mag = np.float32(2.0 / np.sqrt(i) / (1 << bits))
    scale = (mag * rng.uniform(0.5, 1.5, size=(o, i // group))).astype(np.float16)
    bias = (-scale.astype(np.float32) * ((1 << bits) - 1) / 2).astype(np.float16)
    return packed, scale, bias


def build_tensors(shape, seed, fast_random):
    rng = np.random.default_rng(seed)
    hidden, inter, heads, kv = shape["hidden"], shape["inter"], shape["heads"], shape["kv"]
    head_dim = shape["head_dim"] or hidden // heads
    bits, group = shape["bits"], shape["group"]
    tensors = {}

    def linear(name, o, i, std):
        if fast_random:
            w, s, b = random_quantized(o, i, bits, group, rng)
        else:
            w, s, b = quantize(rng.normal(0.0, std, size=(o, i)).astype(np.float32), bits, group, rng)
        tensors[name + ".weight"] = w
        tensors[name + ".scales"] = s
        tensors[name + ".biases"] = b

    def norm(name, n):
        tensors[name + ".weight"] = (1.0 + 0.2 * rng.standard_normal(n)).astype(np.float16)

    linear("model.embed_tokens", shape["vocab"], hidden, 0.3)
    for layer in range(shape["layers"]):
        p = "model.layers.%d." % layer
        norm(p + "input_layernorm", hidden)
        norm(p + "post_attention_layernorm", hidden)
        linear(p + "self_attn.q_proj", heads * head_dim, hidden, 1.0 / np.sqrt(hidden))
        linear(p + "self_attn.k_proj", kv * head_dim, hidden, 1.0 / np.sqrt(hidden))
        linear(p + "self_attn.v_proj", kv * head_dim, hidden, 1.0 / np.sqrt(hidden))
        linear(p + "self_attn.o_proj", hidden, heads * head_dim, 1.0 / np.sqrt(heads * head_dim))
        linear(p + "mlp.gate_proj", inter, hidden, 1.0 / np.sqrt(hidden))
        linear(p + "mlp.up_proj", inter, hidden, 1.0 / np.sqrt(hidden))
        linear(p + "mlp.down_proj", hidden, inter, 1.0 / np.sqrt(inter))
    norm("model.norm", hidden)
    if shape.get("dense_head"):
        tensors["lm_head.weight"] = rng.normal(0.0, 0.3, size=(shape["vocab"], hidden)).astype(np.float16)
    elif not shape["tied"]:
        linear("lm_head", shape["vocab"], hidden, 1.0 / np.sqrt(hidden))
    return tensors


def write_safetensors(path, tensors, seed):
    """Unpadded header (data deliberately misaligned) and data in shuffled order."""
    dtypes = {np.dtype(np.uint32): "U32", np.dtype(np.float16): "F16", np.dtype(np.float32): "F32"}
    names = sorted(tensors)
    order = list(names)
    np.random.default_rng(seed + 1).shuffle(order)
    header, offset = {"__metadata__": {"format": "mlx"}}, 0
    for name in order:
        t = tensors[name]
        header[name] = {"dtype": dtypes[t.dtype], "shape": list(t.shape), "data_offsets": [offset, offset + t.nbytes]}
        offset += t.nbytes
    text = json.dumps({k: header[k] for k in ["__metadata__"] + names}, separators=(",", ":"))
    text += " " * ((1 - len(text)) % 4)  # header length = 1 mod 4: no tensor is 4-byte aligned
    blob = text.encode("utf-8")
    with open(path, "wb") as f:
        f.write(len(blob).to_bytes(8, "little"))
        f.write(blob)
        for name in order:
            f.write(np.ascontiguousarray(tensors[name]).tobytes())


def model_config(shape, first_special):
    head_dim = shape["head_dim"] or shape["hidden"] // shape["heads"]
    config = {
        "architectures": ["LlamaForCausalLM"],
        "attention_bias": False,
        "attention_dropout": 0.0,
        "bos_token_id": first_special,
        "eos_token_id": [first_special + 1, first_special + 8, first_special + 9],
        "head_dim": head_dim,
        "hidden_act": "silu",
        "hidden_size": shape["hidden"],
        "initializer_range": 0.02,
        "intermediate_size": shape["inter"],
        "max_position_embeddings": 131072,
        "mlp_bias": False,
        "model_type": "llama",
        "num_attention_heads": shape["heads"],
        "num_hidden_layers": shape["layers"],
        "num_key_value_heads": shape["kv"],
        "pretraining_tp": 1,
        "quantization": dict(group_size=shape["group"], bits=shape["bits"], **({"lm_head": False} if shape.get("dense_head") else {})),
        "quantization_config": {"group_size": shape["group"], "bits": shape["bits"]},
        "rms_norm_eps": 1e-05,
        "rope_scaling": None,
        "rope_theta": 500000.0,
        "tie_word_embeddings": shape["tied"],
        "torch_dtype": "bfloat16",
        "transformers_version": "4.45.0",
        "use_cache": True,
        "vocab_size": shape["vocab"],
    }
    if shape["rope"] == "llama3":
        # Tiny models see short contexts: a small original window makes the scaling band matter.
        original = 8192 if shape["vocab"] > 100000 else 64
        config["rope_scaling"] = {"factor": 32.0, "high_freq_factor": 4.0, "low_freq_factor": 1.0,
                                  "original_max_position_embeddings": original, "rope_type": "llama3"}
    return config


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--shape", required=True, choices=sorted(SHAPES))
    parser.add_argument("--out", required=True)
    parser.add_argument("--seed", type=int, default=1234)
    parser.add_argument("--tokenizer-from", help="copy tokenizer.json from this folder (same vocabulary size)")
    args = parser.parse_args()

    shape = SHAPES[args.shape]
    os.makedirs(args.out, exist_ok=True)
    big = shape["vocab"] > 100000
    if args.tokenizer_from:
        shutil.copyfile(os.path.join(args.tokenizer_from, "tokenizer.json"), os.path.join(args.out, "tokenizer.json"))
        with open(os.path.join(args.out, "tokenizer.json"), encoding="utf-8") as f:
            added = [t for t in json.load(f)["added_tokens"]]
        first_special = min(t["id"] for t in added)
        tok_config = tokenizer_config(added)
    else:
        tokenizer, tok_config, first_special = tokenizer_files(shape["vocab"])
        with open(os.path.join(args.out, "tokenizer.json"), "w", encoding="utf-8") as f:
            json.dump(tokenizer, f, ensure_ascii=False, indent=2)
    with open(os.path.join(args.out, "tokenizer_config.json"), "w", encoding="utf-8") as f:
        json.dump(tok_config, f, ensure_ascii=False, indent=2)
    with open(os.path.join(args.out, "config.json"), "w", encoding="utf-8") as f:
        json.dump(model_config(shape, first_special), f, indent=4)
    tmp = os.path.join(args.out, "model.safetensors.partial")
    write_safetensors(tmp, build_tensors(shape, args.seed, fast_random=big), args.seed)
    os.replace(tmp, os.path.join(args.out, "model.safetensors"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
