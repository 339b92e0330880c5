#!/usr/bin/env python3
"""Writes a Llama model folder in the MLX layout (4-bit affine groups) as a GGUF file with every
matrix in Q4_0, for running the same weights in a llama.cpp build beside our runtime.

    mlx_to_gguf.py MODEL_DIR OUT.gguf [--verify]

Each quantized tensor is dequantized (w = scale * q + bias per group) and requantized to Q4_0
blocks of 32 values (an f16 scale d and 16 bytes of nibbles, x = d * (q - 8)), row by row in
slices, so memory stays a few hundred MB. Norms are written as F32. Q and K rows are reordered
from the rotate-half layout of the published checkpoints to the interleaved-pair layout the
GGUF llama architecture expects, and Llama 3 RoPE scaling becomes the rope_freqs tensor of
per-frequency divisors. The vocabulary, merges and special tokens come from tokenizer.json.

--verify reads the written file back (its own parser: header, metadata, tensor table, offsets)
and checks sampled rows of every tensor against the source within the Q4_0 rounding bound.
"""
import argparse
import json
import math
import os
import struct
import sys

import numpy as np

GGUF_MAGIC = b"GGUF"
GGUF_VERSION = 3
ALIGNMENT = 32

# Metadata value types.
T_UINT8, T_INT8, T_UINT16, T_INT16, T_UINT32, T_INT32, T_FLOAT32, T_BOOL, T_STRING, T_ARRAY, \
    T_UINT64, T_INT64, T_FLOAT64 = range(13)
# Tensor types.
GGML_F32, GGML_F16, GGML_Q4_0 = 0, 1, 2
FILE_TYPE_MOSTLY_Q4_0 = 2
QK4_0 = 32
Q4_0_BLOCK_BYTES = 2 + QK4_0 // 2

TOKEN_NORMAL, TOKEN_CONTROL = 1, 3

ROWS_PER_SLICE = 8192


# ---------------------------------------------------------------------------------------------
# Reading the MLX folder

class SafeTensors:
    def __init__(self, path):
        with open(path, "rb") as f:
            n = struct.unpack("<Q", f.read(8))[0]
            if n > 100 * 1024 * 1024:
                raise ValueError(f"{path}: header of {n} bytes is over the 100 MB limit")
            self.header = json.loads(f.read(n))
        self.base = 8 + n
        self.map = np.memmap(path, dtype=np.uint8, mode="r")
        self.dtypes = {"U32": np.uint32, "F16": np.float16, "BF16": None, "F32": np.float32}

    def __contains__(self, name):
        return name in self.header

    def get(self, name):
        info = self.header[name]
        dtype = self.dtypes.get(info["dtype"])
        begin, end = info["data_offsets"]
        raw = self.map[self.base + begin:self.base + end]
        if info["dtype"] == "BF16":
            wide = raw.view(np.uint16).astype(np.uint32) << np.uint32(16)
            return wide.view(np.float32).reshape(info["shape"])
        if dtype is None:
            raise ValueError(f"{name}: dtype {info['dtype']} is not handled")
        return raw.view(dtype).reshape(info["shape"])


def dequantize_rows(st, prefix, rows, bits, group):
    """Rows [rows.start, rows.stop) of an affine-quantized matrix as float32."""
    packed = np.asarray(st.get(prefix + ".weight")[rows])
    scales = np.asarray(st.get(prefix + ".scales")[rows]).astype(np.float32)
    biases = np.asarray(st.get(prefix + ".biases")[rows]).astype(np.float32)
    per_word = 32 // bits
    mask = np.uint32((1 << bits) - 1)
    n, words = packed.shape
    # Code k of each word sits at bits [bits*k, bits*k + bits): element word*per_word + k.
    codes = np.empty((n, words, per_word), dtype=np.float32)
    for k in range(per_word):
        codes[:, :, k] = (packed >> np.uint32(bits * k)) & mask
    codes = codes.reshape(n, words * per_word // group, group)
    return (codes * scales[:, :, None] + biases[:, :, None]).reshape(n, words * per_word)


# ---------------------------------------------------------------------------------------------
# Q4_0

def quantize_q4_0(x):
    """float32 [n, cols] (cols a multiple of 32) to Q4_0 bytes [n, cols / 32 * 18].

    Per block: the value of largest magnitude m (with its sign) sets d = m / -8, codes are
    min(15, trunc(x / d + 8.5)), so m itself maps to 0 and the block spans [-8d, 7d].
    """
    n, cols = x.shape
    blocks = x.reshape(n, cols // QK4_0, QK4_0)
    at = np.argmax(np.abs(blocks), axis=2)
    m = np.take_along_axis(blocks, at[:, :, None], axis=2)[:, :, 0]
    d = m / -8.0
    inv = np.divide(1.0, d, out=np.zeros_like(d), where=d != 0)
    q = np.minimum(15, (blocks * inv[:, :, None] + 8.5).astype(np.int8)).astype(np.uint8)
    nibbles = q[:, :, :16] | (q[:, :, 16:] << 4)
    out = np.empty((n, cols // QK4_0, Q4_0_BLOCK_BYTES), dtype=np.uint8)
    out[:, :, :2] = d.astype(np.float16).view(np.uint8).reshape(n, cols // QK4_0, 2)
    out[:, :, 2:] = nibbles
    return out.reshape(n, -1)


def q4_0_codes(raw, cols):
    """The codes 0..15 of Q4_0 rows, in element order: low nibbles hold the block's first 16."""
    n = raw.shape[0]
    qs = raw.reshape(n, cols // QK4_0, Q4_0_BLOCK_BYTES)[:, :, 2:]
    return np.concatenate([qs & 0x0F, qs >> 4], axis=2).reshape(n, cols)


def q4_0_scales(raw, cols):
    """The f16 scale of every block, [n, cols / 32], as float32."""
    n = raw.shape[0]
    d = raw.reshape(n, cols // QK4_0, Q4_0_BLOCK_BYTES)[:, :, :2].copy().view(np.float16)
    return d.reshape(n, cols // QK4_0).astype(np.float32)


def dequantize_q4_0(raw, cols):
    n = raw.shape[0]
    q = q4_0_codes(raw, cols).reshape(n, cols // QK4_0, QK4_0).astype(np.float32) - 8.0
    return (q * q4_0_scales(raw, cols)[:, :, None]).reshape(n, cols)


# ---------------------------------------------------------------------------------------------
# The tensors

def interleave_rope_rows(w, heads):
    """Rows of one head's Q or K: [first halves | second halves] to interleaved pairs."""
    rows, cols = w.shape
    return w.reshape(heads, 2, rows // heads // 2, cols).swapaxes(1, 2).reshape(rows, cols)


def llama3_rope_divisors(config, head_dim):
    s = config["rope_scaling"]
    factor, low, high = s["factor"], s["low_freq_factor"], s["high_freq_factor"]
    old = s["original_max_position_embeddings"]
    base = config.get("rope_theta", 10000.0)
    out = []
    for i in range(0, head_dim, 2):
        wavelen = 2 * math.pi * base ** (i / head_dim)
        if wavelen < old / high:
            out.append(1.0)
        elif wavelen > old / low:
            out.append(factor)
        else:
            smooth = (old / wavelen - low) / (high - low)
            out.append(1.0 / ((1 - smooth) / factor + smooth))
    return np.array(out, dtype=np.float32)


class Tensor:
    """One output tensor: its GGUF name, shape (rows, cols), type and a row-slice producer."""

    def __init__(self, name, rows, cols, kind, source):
        self.name, self.rows, self.cols, self.kind, self.source = name, rows, cols, kind, source

    def nbytes(self):
        if self.kind == GGML_Q4_0:
            return self.rows * self.cols // QK4_0 * Q4_0_BLOCK_BYTES
        return self.rows * self.cols * 4

    def dims(self):
        return [self.cols] if self.rows == 1 else [self.cols, self.rows]


def plan_tensors(st, config):
    q = config.get("quantization") or config.get("quantization_config")
    bits, group = q["bits"], q["group_size"]
    if bits != 4:
        raise ValueError(f"only 4-bit weights are handled, not {bits}")
    heads, kv = config["num_attention_heads"], config["num_key_value_heads"]
    hidden = config["hidden_size"]
    head_dim = config.get("head_dim") or hidden // heads
    tensors = []

    def matrix(gguf, mlx, rope_heads=0):
        packed = st.get(mlx + ".weight")
        rows, cols = packed.shape[0], packed.shape[1] * 32 // bits
        if cols % QK4_0:
            raise ValueError(f"{mlx}: {cols} columns are not a multiple of {QK4_0}")

        def produce(r, mlx=mlx, rows=rows):
            if rope_heads:
                # Reordering moves rows within a head: produce whole heads.
                w = dequantize_rows(st, mlx, slice(0, rows), bits, group)
                return interleave_rope_rows(w, rope_heads)[r]
            return dequantize_rows(st, mlx, r, bits, group)

        tensors.append(Tensor(gguf, rows, cols, GGML_Q4_0, produce))

    def vector(gguf, mlx):
        v = np.asarray(st.get(mlx)).astype(np.float32).reshape(1, -1)
        tensors.append(Tensor(gguf, 1, v.shape[1], GGML_F32, lambda r, v=v: v[r]))

    matrix("token_embd.weight", "model.embed_tokens")
    if config.get("rope_scaling") and config["rope_scaling"].get("rope_type") == "llama3":
        divisors = llama3_rope_divisors(config, head_dim).reshape(1, -1)
        tensors.append(Tensor("rope_freqs.weight", 1, divisors.shape[1], GGML_F32, lambda r: divisors[r]))
    vector("output_norm.weight", "model.norm.weight")
    if "lm_head.weight" in st:
        matrix("output.weight", "lm_head")
    for i in range(config["num_hidden_layers"]):
        p, b = f"model.layers.{i}.", f"blk.{i}."
        vector(b + "attn_norm.weight", p + "input_layernorm.weight")
        matrix(b + "attn_q.weight", p + "self_attn.q_proj", rope_heads=heads)
        matrix(b + "attn_k.weight", p + "self_attn.k_proj", rope_heads=kv)
        matrix(b + "attn_v.weight", p + "self_attn.v_proj")
        matrix(b + "attn_output.weight", p + "self_attn.o_proj")
        vector(b + "ffn_norm.weight", p + "post_attention_layernorm.weight")
        matrix(b + "ffn_gate.weight", p + "mlp.gate_proj")
        matrix(b + "ffn_up.weight", p + "mlp.up_proj")
        matrix(b + "ffn_down.weight", p + "mlp.down_proj")
    return tensors


# ---------------------------------------------------------------------------------------------
# Metadata

def vocabulary(folder, vocab_size):
    with open(os.path.join(folder, "tokenizer.json"), encoding="utf-8") as f:
        tok = json.load(f)
    model = tok["model"]
    if model.get("type") != "BPE":
        raise ValueError("only byte-level BPE tokenizers are handled")
    tokens = [None] * vocab_size
    types = [TOKEN_NORMAL] * vocab_size
    for text, i in model["vocab"].items():
        if i < vocab_size:
            tokens[i] = text
    for added in tok.get("added_tokens", []):
        i = added["id"]
        if i < vocab_size:
            tokens[i] = added["content"]
            types[i] = TOKEN_CONTROL if added.get("special") else TOKEN_NORMAL
    for i, t in enumerate(tokens):
        if t is None:  # ids the tokenizer leaves out (the embedding has rows for them anyway)
            tokens[i], types[i] = f"[PAD{i}]", TOKEN_CONTROL
    merges = [m if isinstance(m, str) else " ".join(m) for m in model["merges"]]
    return tokens, types, merges


def metadata(folder, config):
    heads = config["num_attention_heads"]
    hidden = config["hidden_size"]
    head_dim = config.get("head_dim") or hidden // heads
    vocab = config["vocab_size"]
    tokens, types, merges = vocabulary(folder, vocab)
    eos = config["eos_token_id"]
    eos = eos[-1] if isinstance(eos, list) else eos  # end of turn for the instruct models
    u32 = lambda v: (T_UINT32, int(v))
    f32 = lambda v: (T_FLOAT32, float(v))
    return [
        ("general.architecture", (T_STRING, "llama")),
        ("general.name", (T_STRING, os.path.basename(os.path.normpath(folder)))),
        ("general.file_type", u32(FILE_TYPE_MOSTLY_Q4_0)),
        ("general.quantization_version", u32(2)),
        ("general.alignment", u32(ALIGNMENT)),
        ("llama.vocab_size", u32(vocab)),
        ("llama.context_length", u32(config.get("max_position_embeddings", 8192))),
        ("llama.embedding_length", u32(hidden)),
        ("llama.block_count", u32(config["num_hidden_layers"])),
        ("llama.feed_forward_length", u32(config["intermediate_size"])),
        ("llama.attention.head_count", u32(heads)),
        ("llama.attention.head_count_kv", u32(config["num_key_value_heads"])),
        ("llama.attention.key_length", u32(head_dim)),
        ("llama.attention.value_length", u32(head_dim)),
        ("llama.rope.dimension_count", u32(head_dim)),
        ("llama.rope.freq_base", f32(config.get("rope_theta", 10000.0))),
        ("llama.attention.layer_norm_rms_epsilon", f32(config.get("rms_norm_eps", 1e-5))),
        ("tokenizer.ggml.model", (T_STRING, "gpt2")),
        ("tokenizer.ggml.pre", (T_STRING, "llama-bpe")),
        ("tokenizer.ggml.tokens", (T_ARRAY, (T_STRING, tokens))),
        ("tokenizer.ggml.token_type", (T_ARRAY, (T_INT32, types))),
        ("tokenizer.ggml.merges", (T_ARRAY, (T_STRING, merges))),
        ("tokenizer.ggml.bos_token_id", u32(config.get("bos_token_id", 0))),
        ("tokenizer.ggml.eos_token_id", u32(eos)),
    ]


# ---------------------------------------------------------------------------------------------
# Writing

def pack_string(s):
    b = s.encode("utf-8")
    return struct.pack("<Q", len(b)) + b


SCALAR_FORMATS = {T_UINT8: "<B", T_INT8: "<b", T_UINT16: "<H", T_INT16: "<h", T_UINT32: "<I",
                  T_INT32: "<i", T_FLOAT32: "<f", T_BOOL: "<?", T_UINT64: "<Q", T_INT64: "<q",
                  T_FLOAT64: "<d"}


def pack_value(kind, value):
    if kind == T_STRING:
        return pack_string(value)
    if kind == T_ARRAY:
        elem, items = value
        out = [struct.pack("<IQ", elem, len(items))]
        if elem == T_STRING:
            out.extend(pack_string(s) for s in items)
        else:
            out.append(np.asarray(items, dtype=np.dtype(SCALAR_FORMATS[elem][1:]).newbyteorder("<")).tobytes())
        return b"".join(out)
    return struct.pack(SCALAR_FORMATS[kind], value)


def padding(n):
    return (ALIGNMENT - n % ALIGNMENT) % ALIGNMENT


def write_gguf(path, kv, tensors):
    head = [GGUF_MAGIC, struct.pack("<IQQ", GGUF_VERSION, len(tensors), len(kv))]
    for key, (kind, value) in kv:
        head += [pack_string(key), struct.pack("<I", kind), pack_value(kind, value)]
    offset = 0
    for t in tensors:
        dims = t.dims()
        head += [pack_string(t.name), struct.pack("<I", len(dims)), struct.pack(f"<{len(dims)}Q", *dims),
                 struct.pack("<IQ", t.kind, offset)]
        offset += t.nbytes() + padding(t.nbytes())
    blob = b"".join(head)
    tmp = path + ".part"
    with open(tmp, "wb") as f:
        f.write(blob + b"\0" * padding(len(blob)))
        for n, t in enumerate(tensors):
            for start in range(0, t.rows, ROWS_PER_SLICE):
                rows = slice(start, min(t.rows, start + ROWS_PER_SLICE))
                x = t.source(rows)
                data = quantize_q4_0(x) if t.kind == GGML_Q4_0 else x.astype("<f4")
                f.write(np.ascontiguousarray(data).tobytes())
            f.write(b"\0" * padding(t.nbytes()))
            print(f"\r{n + 1}/{len(tensors)} {t.name:40}", end="", file=sys.stderr, flush=True)
    print(file=sys.stderr)
    os.replace(tmp, path)


# ---------------------------------------------------------------------------------------------
# Reading back

class Reader:
    def __init__(self, path):
        self.map = np.memmap(path, dtype=np.uint8, mode="r")
        self.pos = 0

    def take(self, fmt):
        size = struct.calcsize(fmt)
        v = struct.unpack_from(fmt, self.map, self.pos)
        self.pos += size
        return v if len(v) > 1 else v[0]

    def string(self):
        n = self.take("<Q")
        s = bytes(self.map[self.pos:self.pos + n]).decode("utf-8")
        self.pos += n
        return s

    def value(self, kind):
        if kind == T_STRING:
            return self.string()
        if kind == T_ARRAY:
            elem, count = self.take("<I"), self.take("<Q")
            return [self.value(elem) for _ in range(count)]
        return self.take(SCALAR_FORMATS[kind])


def check(condition, what):
    if not condition:
        raise SystemExit(f"verify: {what} does not match what was written")


def verify(path, tensors, kv):
    r = Reader(path)
    check(bytes(r.map[:4]) == GGUF_MAGIC, "magic")
    r.pos = 4
    version, n_tensors, n_kv = r.take("<I"), r.take("<Q"), r.take("<Q")
    check(version == GGUF_VERSION and n_tensors == len(tensors) and n_kv == len(kv), "header counts")
    expected = dict(kv)
    for _ in range(n_kv):
        key, kind = r.string(), r.take("<I")
        value = r.value(kind)
        want_kind, want = expected[key]
        check(kind == want_kind, key)
        if kind == T_ARRAY:
            check(list(value) == list(want[1]), key)
        elif kind == T_FLOAT32:
            check(value == struct.unpack("<f", struct.pack("<f", want))[0], key)
        else:
            check(value == want, key)
    table = []
    for _ in range(n_tensors):
        name, nd = r.string(), r.take("<I")
        dims = [r.take("<Q") for _ in range(nd)]
        kind, offset = r.take("<I"), r.take("<Q")
        table.append((name, dims, kind, offset))
    data = r.pos + padding(r.pos)
    end = 0
    rng = np.random.default_rng(1)
    for t, (name, dims, kind, offset) in zip(tensors, table):
        check((name, dims, kind) == (t.name, t.dims(), t.kind), name)
        check(offset % ALIGNMENT == 0 and offset >= end, name)
        end = offset + t.nbytes()
        raw = np.asarray(r.map[data + offset:data + end]).reshape(t.rows, -1)
        picks = sorted(set(rng.integers(0, t.rows, size=min(t.rows, 16)).tolist()) | {0, t.rows - 1})
        for row in picks:
            src = t.source(slice(row, row + 1))
            if kind == GGML_Q4_0:
                got = dequantize_q4_0(raw[row:row + 1], t.cols)
                # Within half a step of the block's scale (plus the f16 rounding of the scale),
                # a whole step where the code is clamped at 15 (the value opposite the largest).
                d = np.repeat(np.abs(q4_0_scales(raw[row:row + 1], t.cols)), QK4_0, axis=1)
                clamped = q4_0_codes(raw[row:row + 1], t.cols) == 15
                bound = d * np.where(clamped, 1.0, 0.5) + d * 8 * 2.0 ** -10 + 1e-7
                check(np.all(np.abs(got - src) <= bound), f"{name} row {row}")
            else:
                got = raw[row:row + 1].copy().view("<f4")
                check(np.array_equal(got, src.astype(np.float32)), f"{name} row {row}")
    check(data + end + padding(end) == r.map.size, "file size")
    print(f"verified: {n_tensors} tensors, {n_kv} keys, {r.map.size / 1e9:.2f} GB", file=sys.stderr)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("model_dir")
    ap.add_argument("out")
    ap.add_argument("--verify", action="store_true", help="read the file back and check it")
    args = ap.parse_args()
    with open(os.path.join(args.model_dir, "config.json"), encoding="utf-8") as f:
        config = json.load(f)
    st = SafeTensors(os.path.join(args.model_dir, "model.safetensors"))
    tensors = plan_tensors(st, config)
    kv = metadata(args.model_dir, config)
    write_gguf(args.out, kv, tensors)
    if args.verify:
        verify(args.out, tensors, kv)


if __name__ == "__main__":
    main()
