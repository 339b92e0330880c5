// Prompt and decode speed of the llama.cpp peer (through node-llama-cpp's API) on a GGUF file:
// the peer's side of bench/peer/rounds.py.
//
//   node bench/peer/peer_prompt.mjs --peer DIR --model FILE.gguf [--threads 2] [--prompt-tokens 512]
//        [--gen-tokens 8] [--repeat 1] [--flash-attention auto|on|off]
//
// DIR is the folder node-llama-cpp was installed into; the binary must be the one built there
// from source ("lastBuild"), never a prebuilt one. The prompt is one BOS and ordinary ids drawn
// from a fixed seed, as in orisona-llm bench: the weights are random, so text is moot. Each
// repeat clears the sequence and evaluates the whole prompt again; the first is the one to set
// beside our bench, which also times the first prefill after the load.
import path from "node:path";
import fs from "node:fs";
import { pathToFileURL } from "node:url";

function options(argv) {
    const o = { peer: "", model: "", threads: 2, promptTokens: 512, genTokens: 8, repeat: 1, flashAttention: "auto" };
    const names = { "--peer": "peer", "--model": "model", "--threads": "threads", "--prompt-tokens": "promptTokens",
        "--gen-tokens": "genTokens", "--repeat": "repeat", "--flash-attention": "flashAttention" };
    for (let i = 0; i < argv.length; i += 2) {
        const key = names[argv[i]];
        if (!key || i + 1 >= argv.length)
            throw new Error(`unexpected argument '${argv[i]}'`);
        o[key] = typeof o[key] === "number" ? Number(argv[i + 1]) : argv[i + 1];
        if (typeof o[key] === "number" && !(Number.isInteger(o[key]) && o[key] > 0))
            throw new Error(`${argv[i]} needs a positive whole number, not '${argv[i + 1]}'`);
    }
    if (!o.peer || !o.model)
        throw new Error("usage: peer_prompt.mjs --peer DIR --model FILE.gguf [--threads 2] [--prompt-tokens 512] "
            + "[--gen-tokens 8] [--repeat 1] [--flash-attention auto|on|off]");
    if (!["auto", "on", "off"].includes(o.flashAttention))
        throw new Error("--flash-attention is auto, on or off");
    return o;
}

// xorshift32: the same prompt on every run.
function promptTokens(count, bos, ordinary, seed) {
    let s = seed >>> 0 || 1;
    const tokens = [bos];
    while (tokens.length < count) {
        s ^= s << 13; s >>>= 0;
        s ^= s >>> 17;
        s ^= s << 5; s >>>= 0;
        tokens.push(s % ordinary);
    }
    return tokens;
}

const o = options(process.argv.slice(2));
const entry = path.join(o.peer, "node_modules", "node-llama-cpp", "dist", "index.js");
if (!fs.existsSync(entry))
    throw new Error(`no node-llama-cpp under ${o.peer} (see bench/peer/README.md)`);
const { getLlama, LlamaLogLevel } = await import(pathToFileURL(entry).href);

const loadLog = [];
const llama = await getLlama("lastBuild", {
    usePrebuiltBinaries: false,
    skipDownload: true,
    maxThreads: o.threads,
    logLevel: LlamaLogLevel.info,
    logger: (level, message) => loadLog.push(message.trimEnd()),
});
if (llama.buildType !== "localBuild")
    throw new Error(`node-llama-cpp loaded a ${llama.buildType} binary, not the one built from source`);
console.log(`peer: llama.cpp ${llama.llamaCppRelease.release} (${llama.buildType}, gpu ${llama.gpu}), `
    + `max threads ${llama.maxThreads}`);
console.log(`peer system: ${llama.systemInfo.trim()}`);

const t0 = performance.now();
const model = await llama.loadModel({ modelPath: o.model, gpuLayers: 0 });
const context = await model.createContext({
    contextSize: o.promptTokens + o.genTokens + 16,
    batchSize: o.promptTokens,
    threads: o.threads,
    flashAttention: o.flashAttention === "auto" ? "auto" : o.flashAttention === "on",
});
const loadSeconds = (performance.now() - t0) / 1000;
// The loader logs a buffer per mapped piece; summed by kind they show what the CPU repacked.
const buffers = new Map();
for (const line of loadLog) {
    const m = /(\S+) model buffer size\s*=\s*([\d.]+) MiB/.exec(line);
    if (m)
        buffers.set(m[1], (buffers.get(m[1]) ?? 0) + Number(m[2]));
}
if (!buffers.has("CPU_REPACK"))
    console.log("peer warning: no repacked CPU buffer at load");
console.log(`peer load: ${loadSeconds.toFixed(2)} s; model buffers `
    + [...buffers].map(([kind, mib]) => `${kind} ${mib.toFixed(0)} MiB`).join(", "));
console.log(`peer context: ${context.contextSize} tokens, batch ${context.batchSize}, flash attention ${o.flashAttention}`);

// Ids below BOS are the ordinary ones in Llama 3's vocabulary.
const bos = model.tokens.bos;
if (!(bos > 0))
    throw new Error("the model has no BOS token after its ordinary ids");
const prompt = promptTokens(o.promptTokens, bos, bos, 7);
const sequence = context.getSequence();
for (let r = 0; r < o.repeat; ++r) {
    if (r > 0)
        await sequence.clearHistory();
    const t1 = performance.now();
    await sequence.evaluateWithoutGeneratingNewTokens(prompt);
    const seconds = (performance.now() - t1) / 1000;
    console.log(`peer prompt: ${o.promptTokens} tokens in ${seconds.toFixed(2)} s = `
        + `${(o.promptTokens / seconds).toFixed(1)} tok/s${o.repeat > 1 ? ` (evaluation ${r + 1} of ${o.repeat})` : ""}`);
}

// A few greedy decode steps on top of the prompt: the model must produce tokens.
const generated = [];
const t2 = performance.now();
for await (const token of sequence.evaluate([prompt[1]], { temperature: 0 })) {
    generated.push(token);
    if (generated.length >= o.genTokens)
        break;
}
const decodeSeconds = (performance.now() - t2) / 1000;
console.log(`peer generation: ${generated.length} tokens in ${decodeSeconds.toFixed(2)} s = `
    + `${(generated.length / decodeSeconds).toFixed(1)} tok/s; ids ${generated.join(" ")}; `
    + `text ${JSON.stringify(model.detokenize(generated))}`);

await context.dispose();
await model.dispose();
await llama.dispose();
