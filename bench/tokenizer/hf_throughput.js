// Times Hugging Face tokenizers (Rust, through its Node binding) on the benchmark's text:
// tokenizer.json load and encode without special tokens, chunk by chunk, single thread.
//   node hf_throughput.js <node_modules> <tokenizer.json> <chunks.json> <rounds>
// chunks.json is a JSON array of the text's pieces, as the C++ side cut them.
// Prints one JSON line: {"loadMs", "encodeSeconds", "bytes", "tokens"}.
"use strict";
process.env.RAYON_NUM_THREADS = "1";
process.env.TOKENIZERS_PARALLELISM = "false";
const fs = require("fs");
const path = require("path");
const [modules, tokenizerFile, chunksFile, rounds] = process.argv.slice(2);
const { Tokenizer } = require(path.join(modules, "@anush008/tokenizers"));

(async () => {
  const t0 = process.hrtime.bigint();
  const tok = Tokenizer.fromFile(tokenizerFile);
  const loadMs = Number(process.hrtime.bigint() - t0) / 1e6;
  const parts = JSON.parse(fs.readFileSync(chunksFile, "utf8"));
  const bytes = parts.reduce((n, p) => n + Buffer.byteLength(p, "utf8"), 0);
  let best = Infinity;
  let tokens = 0;
  for (let r = 0; r < Number(rounds); r++) {
    const start = process.hrtime.bigint();
    tokens = 0;
    for (const p of parts) tokens += (await tok.encode(p, null, { addSpecialTokens: false })).getLength();
    best = Math.min(best, Number(process.hrtime.bigint() - start) / 1e9);
  }
  console.log(JSON.stringify({ loadMs, encodeSeconds: best, bytes, tokens }));
})().catch((e) => { console.error(e); process.exit(1); });
