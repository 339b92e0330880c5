#pragma once
// Picks the next token from a row of logits: greedy at temperature 0, otherwise a draw from
// softmax(logits / temperature) restricted to the smallest set of most likely tokens whose
// probability reaches topP (1.0 = no restriction).
//
// The generator is splitmix64-seeded xoshiro256**: the same seed gives the same draws on every
// platform and standard library. Thread contract: one thread at a time.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace orisona {

class Sampler {
public:
    Sampler(float temperature, float topP, std::uint64_t seed);

    std::int32_t sample(std::span<const float> logits);
    // Uniform in [0, 1).
    double uniform();

private:
    std::uint64_t next();

    float m_temperature;
    float m_topP;
    std::array<std::uint64_t, 4> m_state {};
    std::vector<std::pair<float, std::int32_t>> m_candidates;
};

// Index of the largest finite logit (the first on ties); -1 when there is none.
std::int32_t argmax(std::span<const float> logits);

} // namespace orisona
