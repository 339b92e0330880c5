/*
 * Turns a row of logits into a token index. sample() finds the best finite logit with argmax() and
 * returns it at temperature 0; otherwise it weights the candidates relative to it, cuts the list
 * to top-p and walks it with one draw from uniform(). Each draw advances the generator state, so
 * the order of calls affects the results.
 */
#include "sampling/sampler.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace orisona {

std::int32_t argmax(std::span<const float> logits)
{
    std::int32_t best = -1;
    float bestValue = 0;
    for (std::size_t i = 0; i < logits.size(); ++i) {
        const float v = logits[i];
        if (std::isfinite(v) && (best < 0 || v > bestValue)) {
            best = std::int32_t(i);
            bestValue = v;
        }
    }
    return best;
}

Sampler::Sampler(float temperature, float topP, std::uint64_t seed)
    : m_temperature(temperature)
    , m_topP(topP)
{
    // The negated comparison also rejects NaN, which fails every ordered comparison.
    if (!(temperature >= 0) || !std::isfinite(temperature))
        throw std::invalid_argument("temperature must be a finite number >= 0");
    if (!(topP > 0 && topP <= 1))
        throw std::invalid_argument("top-p must be in (0, 1]");
    for (auto& word : m_state) { // splitmix64
        seed += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = seed;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        word = z ^ (z >> 31);
    }
}

std::uint64_t Sampler::next()
{
    auto rotl = [](std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); };
    const std::uint64_t result = rotl(m_state[1] * 5, 7) * 9;
    const std::uint64_t t = m_state[1] << 17;
    m_state[2] ^= m_state[0];
    m_state[3] ^= m_state[1];
    m_state[1] ^= m_state[2];
    m_state[0] ^= m_state[3];
    m_state[2] ^= t;
    m_state[3] = rotl(m_state[3], 45);
    return result;
}

double Sampler::uniform()
{
    // Keeps the top 53 bits, which a double holds exactly, so the largest result is 1 - 2^-53 and
    // never 1.
    return double(next() >> 11) * 0x1.0p-53;
}

std::int32_t Sampler::sample(std::span<const float> logits)
{
    const std::int32_t best = argmax(logits);
    if (best < 0)
        throw std::runtime_error("the model produced no finite logits");
    if (m_temperature == 0)
        return best;

    // Probabilities relative to the best logit, in double; non-finite logits get none.
    const double maxLogit = logits[std::size_t(best)];
    const double invT = 1.0 / m_temperature;
    m_candidates.clear();
    double total = 0;
    for (std::size_t i = 0; i < logits.size(); ++i) {
        if (!std::isfinite(logits[i]))
            continue;
        // The best logit gets exp(0) = 1 and no other gets more, so this cannot overflow. Logits 2
        // and 1 at temperature 0.5 give 1 and exp(-2), about 0.135.
        const double p = std::exp((double(logits[i]) - maxLogit) * invT);
        if (p > 0) {
            m_candidates.emplace_back(float(p), std::int32_t(i));
            total += p;
        }
    }
    if (m_topP < 1) {
        std::sort(m_candidates.begin(), m_candidates.end(), [](const auto& a, const auto& b) {
            return a.first > b.first || (a.first == b.first && a.second < b.second);
        });
        double kept = 0;
        std::size_t keep = 0;
        // Weights 1, 0.6 and 0.4 with topP 0.75 aim for 1.5, so the first two are kept (1.6).
        while (keep < m_candidates.size() && kept < m_topP * total)
            kept += m_candidates[keep++].first;
        m_candidates.resize(std::max<std::size_t>(keep, 1));
        total = kept > 0 ? kept : m_candidates[0].first;
    }
    double target = uniform() * total;
    for (const auto& [p, id] : m_candidates) {
        target -= p;
        if (target < 0)
            return id;
    }
    return m_candidates.back().second; // rounding left a sliver at the end
}

} // namespace orisona
