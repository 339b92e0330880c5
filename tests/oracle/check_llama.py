#!/usr/bin/env python3
"""Compares the runtime's logits with the float64 reference on one model folder.

Runs the runtime (oracle_runner) on a random prompt for --steps greedy tokens, then computes
the reference logits over the same sequence (prompt plus the runtime's own tokens) and checks:
  * every step: max |ours - reference| <= tolerance * rms(reference logits of that step);
  * every step where the reference's two best logits differ by more than that bound, the
    runtime picked the reference's best token (int8 activations may flip true near-ties only).
"""
import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from llama_reference import Reference  # noqa: E402

# Tolerances, relative to the root mean square of each step's logits.
# Float weights (ORISONA_DEQUANTIZE=1): float32 arithmetic and the f16 KV cache only; measured
# worst 0.002 on the tiny shapes.
FLOAT_TOLERANCE = 0.005
# The packed kernels quantize activations to int8 in blocks of 32: each row is the dequantized
# weights dotted with the dequantized int8 activations. On these small random models the
# rounding compounds through the layers; measured worst 0.12.
KERNEL_TOLERANCE = 0.2


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runner", required=True)
    parser.add_argument("--emulator", action="append", default=[],
                        help="program (then its arguments, one option each) that runs the runner, "
                             "e.g. qemu-aarch64 for a cross build")
    parser.add_argument("--model", required=True)
    parser.add_argument("--steps", type=int, default=64)
    parser.add_argument("--prompt-tokens", type=int, default=37)
    parser.add_argument("--chunk", type=int, default=512)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--float-weights", action="store_true",
                        help="run the runtime with dequantized float weights (tight tolerance)")
    args = parser.parse_args()
    TOLERANCE = FLOAT_TOLERANCE if args.float_weights else KERNEL_TOLERANCE
    env = dict(os.environ, ORISONA_DEQUANTIZE="1" if args.float_weights else "0")

    ref = Reference(args.model)
    bos = ref.config["bos_token_id"]
    rng = np.random.default_rng(args.seed)
    prompt = [bos] + list(rng.integers(0, bos, size=args.prompt_tokens - 1))

    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "logits.bin")
        command = [args.runner, args.model, out, str(args.steps), str(args.chunk)] + [str(t) for t in prompt]
        subprocess.run(args.emulator + command, check=True, env=env)
        raw = open(out, "rb").read()
    steps, vocab = np.frombuffer(raw[:8], dtype=np.int32)
    tokens = np.frombuffer(raw[8:8 + 4 * steps], dtype=np.int32)
    ours = np.frombuffer(raw[8 + 4 * steps:], dtype=np.float32).reshape(steps, vocab).astype(np.float64)

    sequence = prompt + list(tokens[:-1])
    expected = ref.logits(sequence)[len(prompt) - 1:]
    assert expected.shape == ours.shape, (expected.shape, ours.shape)

    failures = 0
    worst = 0.0
    checked_tokens = 0
    for step in range(steps):
        scale = np.sqrt(np.mean(expected[step] ** 2))
        bound = TOLERANCE * scale
        err = np.max(np.abs(ours[step] - expected[step]))
        worst = max(worst, err / scale)
        if err > bound:
            failures += 1
            print("step %d: max error %.4g exceeds %.4g" % (step, err, bound))
        top2 = np.sort(expected[step])[-2:]
        if top2[1] - top2[0] > bound:
            checked_tokens += 1
            if tokens[step] != int(np.argmax(expected[step])):
                failures += 1
                print("step %d: picked %d, reference %d (margin %.4g)" %
                      (step, tokens[step], np.argmax(expected[step]), top2[1] - top2[0]))
    print("%s: %d steps, worst error %.5f x rms (tolerance %.3f), %d greedy picks checked, %d failures" %
          (os.path.basename(args.model), steps, worst, TOLERANCE, checked_tokens, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
