"""Float64 reference forward pass for Llama models in the MLX community layout.

Written from the format facts alone, as plainly as possible: read the safetensors header with
json, dequantize every affine-quantized module to a dense float64 matrix (w = scale * q + bias,
codes packed least-significant bits first into uint32 words, groups along the input axis), then
run the textbook forward pass over the whole sequence at once (no KV cache, no batching tricks).
"""
import json
import math
import os

import numpy as np

_DTYPES = {"F16": np.float16, "BF16": None, "F32": np.float32, "F64": np.float64, "U32": np.uint32,
           "I32": np.int32, "U8": np.uint8}


def read_safetensors(path):
    with open(path, "rb") as f:
        data = f.read()
    n = int.from_bytes(data[:8], "little")
    header = json.loads(data[8:8 + n].decode("utf-8"))
    base = 8 + n
    out = {}
    for name, entry in header.items():
        if name == "__metadata__":
            continue
        begin, end = entry["data_offsets"]
        raw = data[base + begin:base + end]
        if entry["dtype"] == "BF16":
            bits = np.frombuffer(raw, dtype=np.uint16).astype(np.uint32) << 16
            arr = bits.view(np.float32)
        else:
            arr = np.frombuffer(raw, dtype=_DTYPES[entry["dtype"]])
        out[name] = arr.reshape(entry["shape"])
    return out


def dequantize(weight, scales, biases, bits, group):
    per_word = 32 // bits
    mask = (1 << bits) - 1
    rows, words = weight.shape
    codes = np.empty((rows, words * per_word), dtype=np.float64)
    for k in range(per_word):
        codes[:, k::per_word] = (weight >> np.uint32(bits * k)) & np.uint32(mask)
    s = np.repeat(scales.astype(np.float64), group, axis=1)
    b = np.repeat(biases.astype(np.float64), group, axis=1)
    return s * codes + b


class Reference:
    def __init__(self, model_dir):
        with open(os.path.join(model_dir, "config.json"), encoding="utf-8") as f:
            self.config = json.load(f)
        self.raw = read_safetensors(os.path.join(model_dir, "model.safetensors"))
        c = self.config
        self.hidden = c["hidden_size"]
        self.heads = c["num_attention_heads"]
        self.kv_heads = c.get("num_key_value_heads", self.heads)
        self.head_dim = c.get("head_dim") or self.hidden // self.heads
        self.layers = c["num_hidden_layers"]
        self.eps = c.get("rms_norm_eps", 1e-6)
        q = c.get("quantization") or c.get("quantization_config") or {}
        self.bits, self.group = q.get("bits"), q.get("group_size")
        self.inv_freq = self._frequencies()

    def _frequencies(self):
        c = self.config
        theta = c.get("rope_theta", 10000.0)
        d = self.head_dim
        freqs = np.array([theta ** (-2.0 * i / d) for i in range(d // 2)], dtype=np.float64)
        rs = c.get("rope_scaling")
        if not rs or rs.get("rope_type", rs.get("type")) != "llama3":
            return freqs
        factor, low, high = rs["factor"], rs["low_freq_factor"], rs["high_freq_factor"]
        original = rs["original_max_position_embeddings"]
        out = []
        for f in freqs:
            wavelength = 2 * math.pi / f
            if wavelength < original / high:
                out.append(f)
            elif wavelength > original / low:
                out.append(f / factor)
            else:
                smooth = (original / wavelength - low) / (high - low)
                out.append((1 - smooth) * f / factor + smooth * f)
        return np.array(out)

    def matrix(self, module):
        """Dense float64 [out, in] weight of a module, dequantized when `<module>.scales` exists."""
        if module + ".scales" in self.raw:
            w = self.raw[module + ".weight"]
            scales = self.raw[module + ".scales"]
            q = self.config.get("quantization") or {}
            group = q[module]["group_size"] if isinstance(q.get(module), dict) else self.group
            bits = 32 * w.shape[1] // (scales.shape[1] * group)
            return dequantize(w, scales, self.raw[module + ".biases"], bits, group)
        return self.raw[module + ".weight"].astype(np.float64)

    def rmsnorm(self, x, name):
        w = self.raw[name + ".weight"].astype(np.float64)
        return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + self.eps) * w

    def rope(self, x, positions):
        # x: [T, H, D]; rotate-half layout.
        half = self.head_dim // 2
        angles = positions[:, None].astype(np.float64) * self.inv_freq[None, :]
        cos, sin = np.cos(angles)[:, None, :], np.sin(angles)[:, None, :]
        a, b = x[..., :half], x[..., half:]
        return np.concatenate([a * cos - b * sin, a * sin + b * cos], axis=-1)

    def logits(self, tokens):
        """Logits [T, vocab] of every position of the token sequence."""
        tokens = np.asarray(tokens)
        T = len(tokens)
        embed = self.matrix("model.embed_tokens")
        x = embed[tokens]
        positions = np.arange(T)
        mask = np.triu(np.full((T, T), -np.inf), k=1)
        group = self.heads // self.kv_heads
        for layer in range(self.layers):
            p = "model.layers.%d." % layer
            n = self.rmsnorm(x, p + "input_layernorm")
            q = (n @ self.matrix(p + "self_attn.q_proj").T).reshape(T, self.heads, self.head_dim)
            k = (n @ self.matrix(p + "self_attn.k_proj").T).reshape(T, self.kv_heads, self.head_dim)
            v = (n @ self.matrix(p + "self_attn.v_proj").T).reshape(T, self.kv_heads, self.head_dim)
            q, k = self.rope(q, positions), self.rope(k, positions)
            out = np.empty((T, self.heads, self.head_dim))
            for h in range(self.heads):
                kh = h // group
                scores = q[:, h, :] @ k[:, kh, :].T / math.sqrt(self.head_dim) + mask
                scores -= scores.max(axis=1, keepdims=True)
                w = np.exp(scores)
                w /= w.sum(axis=1, keepdims=True)
                out[:, h, :] = w @ v[:, kh, :]
            x = x + out.reshape(T, -1) @ self.matrix(p + "self_attn.o_proj").T
            n = self.rmsnorm(x, p + "post_attention_layernorm")
            gate = n @ self.matrix(p + "mlp.gate_proj").T
            up = n @ self.matrix(p + "mlp.up_proj").T
            x = x + (gate / (1 + np.exp(-gate)) * up) @ self.matrix(p + "mlp.down_proj").T
        x = self.rmsnorm(x, "model.norm")
        head = "lm_head" if "lm_head.weight" in self.raw else "model.embed_tokens"
        return x @ self.matrix(head).T
