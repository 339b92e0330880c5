// Runs a prompt and `steps` greedy tokens through a model and writes what the reference
// checker (tests/oracle/check_llama.py) compares: the logits before every sampled token.
//   oracle_runner <model-dir> <out-file> <steps> <prefill-chunk> <token ids...>
// With ORISONA_DEQUANTIZE=1 in the environment the weights are multiplied in float.
// Output (little-endian): int32 steps, int32 vocab, int32 tokens[steps], float32 logits[steps][vocab].
// The end-of-turn ids do not stop it: the comparison wants every step.
#include "orisona/session.h"
#include "sampling/sampler.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 6) {
        std::fprintf(
            stderr, "usage: oracle_runner <model-dir> <out-file> <steps> <prefill-chunk> <ids...>\n");
        return 2;
    }
    try {
        orisona::LoadOptions load;
        load.loadTokenizer = false;
        const char* dense = std::getenv("ORISONA_DEQUANTIZE");
        load.dequantizeWeights = dense && std::string_view(dense) == "1";
        auto model = orisona::Model::load(argv[1], load);
        const int steps = std::atoi(argv[3]);
        std::vector<orisona::TokenId> prompt;
        for (int i = 5; i < argc; ++i)
            prompt.push_back(std::atoi(argv[i]));
        orisona::SessionOptions options;
        options.prefillChunk = std::atoi(argv[4]);
        options.maxContextTokens = int(prompt.size()) + steps + 1;
        orisona::Session session(model, options);

        const int vocab = model->config().vocabSize;
        std::vector<std::int32_t> tokens;
        std::vector<float> logits;
        std::span<const float> row = session.prefill(prompt);
        for (int step = 0; step < steps; ++step) {
            logits.insert(logits.end(), row.begin(), row.end());
            const auto token = orisona::argmax(row);
            tokens.push_back(token);
            if (step + 1 < steps)
                row = session.decode(token);
        }
        std::ofstream out(argv[2], std::ios::binary);
        const std::int32_t header[2] = { steps, vocab };
        out.write(reinterpret_cast<const char*>(header), sizeof header);
        out.write(reinterpret_cast<const char*>(tokens.data()), std::streamsize(tokens.size() * 4));
        out.write(reinterpret_cast<const char*>(logits.data()), std::streamsize(logits.size() * 4));
        return out ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "oracle_runner: %s\n", e.what());
        return 1;
    }
}
