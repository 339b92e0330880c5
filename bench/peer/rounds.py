#!/usr/bin/env python3
"""Prompt speed of our runtime beside the llama.cpp peer, in interleaved rounds.

    bench/peer/rounds.py --model-dir build/models/llama-3b-random --gguf PEER.gguf --peer [CLASS=]PEER_DIR ...
        [--ours next=build/runtime/orisona-llm ...] [--kernels CLASS ...] [--rounds 3] [--threads 2]
        [--prompt-tokens 512] [--gen-tokens 8] [--flash-attention auto|on|off]

Every round runs each of our builds (`orisona-llm bench`, one process each) and then the peer
(bench/peer/peer_prompt.mjs, one process), so all of them meet the same machine; each run is a
fresh process that loads the model and times its first prompt evaluation. The peer evaluates
the prompt a second time after clearing its cache (the "again" column), to show what its first
evaluation pays for warming up. The table gives each run's prompt and decode speed with the
1-minute load average before and after it, then per build the median and range, and our median
prompt speed over the peer's (first evaluations on both sides).

Kernel classes: with --kernels (repeatable: avx2, avx2-vnni, avx512, avx512-vnni, scalar...) each
of our builds runs once per class (`orisona-llm bench --kernels CLASS`). Peers built for given
classes (llama.cpp configured with GGML_NATIVE=OFF and the class's GGML_AVX2 / GGML_AVX_VNNI /
GGML_AVX512 switches, each in its own folder) are named CLASS=DIR; our runs of a class are
compared with the peer of the same class, else with the first peer.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

OURS_PROMPT = re.compile(r"^prompt: (\d+) tokens in [\d.]+ s = ([\d.]+) tok/s", re.M)
OURS_DECODE = re.compile(r"^generation: (\d+) tokens in [\d.]+ s = ([\d.]+) tok/s", re.M)
PEER_PROMPT = re.compile(r"^peer prompt: (\d+) tokens in [\d.]+ s = ([\d.]+) tok/s", re.M)
PEER_AGAIN = re.compile(r"^peer prompt: \d+ tokens in [\d.]+ s = ([\d.]+) tok/s \(evaluation 2 ", re.M)
PEER_DECODE = re.compile(r"^peer generation: (\d+) tokens in [\d.]+ s = ([\d.]+) tok/s; ids ([\d ]*);", re.M)


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def run(command):
    before = load_average()
    done = subprocess.run(command, capture_output=True, text=True)
    after = load_average()
    if done.returncode != 0:
        sys.exit(f"failed ({done.returncode}): {' '.join(command)}\n{done.stdout}{done.stderr}")
    return done.stdout, before, after


def parse(pattern, text, what, command):
    m = pattern.search(text)
    if not m:
        sys.exit(f"no {what} figure in the output of {' '.join(command)}:\n{text}")
    return m


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--model-dir", required=True, help="our model folder (MLX layout)")
    ap.add_argument("--gguf", required=True, help="the same weights as GGUF Q4_0 (tools/peer/mlx_to_gguf.py)")
    ap.add_argument("--peer", required=True, action="append", metavar="[CLASS=]DIR",
                    help="the folder node-llama-cpp is installed and built in (repeatable, one per class)")
    ap.add_argument("--kernels", action="append", default=[], metavar="CLASS",
                    help="run each of our builds with this kernel class (repeatable; default the CPU's best)")
    ap.add_argument("--ours", action="append", default=[], metavar="LABEL=ORISONA_LLM",
                    help="one of our builds (repeatable; default build/runtime/orisona-llm)")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--prompt-tokens", type=int, default=512)
    ap.add_argument("--gen-tokens", type=int, default=8)
    ap.add_argument("--flash-attention", default="auto", choices=["auto", "on", "off"])
    args = ap.parse_args()

    ours = []
    for spec in args.ours or ["ours=build/runtime/orisona-llm"]:
        label, sep, binary = spec.partition("=")
        if not sep or not label or not os.access(binary, os.X_OK):
            sys.exit(f"--ours wants LABEL=PATH to an orisona-llm binary, not '{spec}'")
        ours.append((label, binary))
    peers = {}  # label -> (class or "", folder)
    for spec in args.peer:
        cls, sep, folder = spec.partition("=")
        if not sep:
            cls, folder = "", spec
        peers[f"llama.cpp {cls}".strip()] = (cls, folder)

    commands, classes = {}, {}
    for label, binary in ours:
        for cls in args.kernels or [""]:
            name = f"{label} {cls}".strip()
            commands[name] = [binary, "bench", args.model_dir, "--threads", str(args.threads),
                              "--prompt-tokens", str(args.prompt_tokens), "--gen-tokens", str(args.gen_tokens)]
            if cls:
                commands[name] += ["--kernels", cls]
            classes[name] = cls
    for peer_label, (cls, folder) in peers.items():
        commands[peer_label] = ["node", os.path.join(HERE, "peer_prompt.mjs"), "--peer", folder, "--model", args.gguf,
                                "--threads", str(args.threads), "--prompt-tokens", str(args.prompt_tokens),
                                "--gen-tokens", str(args.gen_tokens), "--flash-attention", args.flash_attention,
                                "--repeat", "2"]
    for label, command in commands.items():
        print(f"{label}: {' '.join(command)}")
    print()

    prompt, again, peer_ids = {label: [] for label in commands}, {label: [] for label in peers}, set()
    print("| round | build | prompt tok/s | again | decode tok/s | load avg before → after |")
    print("|---|---|---|---|---|---|")
    for r in range(1, args.rounds + 1):
        for label, command in commands.items():
            out, before, after = run(command)
            second = ""
            if label in peers:
                second = f"{float(parse(PEER_AGAIN, out, 'second prompt', command).group(1)):.1f}"
                again[label].append(float(second))
                p = parse(PEER_PROMPT, out, "prompt", command)
                d = parse(PEER_DECODE, out, "decode", command)
                if int(d.group(1)) < 1:
                    sys.exit(f"the peer produced no tokens:\n{out}")
                peer_ids.add(d.group(3))
            else:
                p = parse(OURS_PROMPT, out, "prompt", command)
                d = parse(OURS_DECODE, out, "decode", command)
            if int(p.group(1)) != args.prompt_tokens:
                sys.exit(f"{label} evaluated {p.group(1)} prompt tokens, not {args.prompt_tokens}")
            rate = float(p.group(2))
            prompt[label].append(rate)
            print(f"| {r} | {label} | {rate:.1f} | {second} | {float(d.group(2)):.1f} | {before:.2f} → {after:.2f} |",
                  flush=True)

    print()
    print("| build | prompt tok/s median (range) | over llama.cpp (median; per round) |")
    print("|---|---|---|")
    for label, rates in prompt.items():
        ratio = ""
        if label not in peers:
            same = [p for p, (cls, _) in peers.items() if cls and cls == classes[label]]
            peer_label = same[0] if same else next(iter(peers))
            peer = prompt[peer_label]
            per_round = ", ".join(f"{a / b:.2f}" for a, b in zip(rates, peer))
            ratio = f"{statistics.median(rates) / statistics.median(peer):.2f}× over {peer_label} ({per_round})"
        print(f"| {label} | {statistics.median(rates):.1f} ({min(rates):.1f}–{max(rates):.1f}) | {ratio} |")
    for peer_label, rates in again.items():
        print(f"| {peer_label}, again | {statistics.median(rates):.1f} ({min(rates):.1f}–{max(rates):.1f}) | |")
    print()
    print(f"peer decode ids (greedy, first {args.gen_tokens}): {' / '.join(sorted(peer_ids))}")


if __name__ == "__main__":
    main()
