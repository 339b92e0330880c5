/*
 * Feeds JSON text to ModelConfig::fromJson and compares the parsed fields, the rotary frequencies
 * and the error messages with values written out by hand. One complete config serves as the base:
 * the tests parse it as it stands or through a text substitution that changes one spot, so a
 * differing result comes from that spot. A second, minimal config leaves fields out to show what
 * fills them in. Malformed or unsupported configs run as a parameterized suite, where parsing has
 * to throw ModelError with a message naming the cause. No model weights are loaded.
 */
#include "orisona/model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>

namespace orisona {
namespace {

// The published 3B config.json values.
const std::string kLlama32 = R"({
  "architectures": ["LlamaForCausalLM"], "attention_bias": false, "bos_token_id": 128000,
  "eos_token_id": [128001, 128008, 128009], "head_dim": 128, "hidden_act": "silu", "hidden_size": 3072,
  "intermediate_size": 8192, "max_position_embeddings": 131072, "mlp_bias": false, "model_type": "llama",
  "num_attention_heads": 24, "num_hidden_layers": 28, "num_key_value_heads": 8,
  "quantization": {"group_size": 64, "bits": 4}, "rms_norm_eps": 1e-05,
  "rope_scaling": {"factor": 32.0, "high_freq_factor": 4.0, "low_freq_factor": 1.0,
                   "original_max_position_embeddings": 8192, "rope_type": "llama3"},
  "rope_theta": 500000.0, "tie_word_embeddings": true, "torch_dtype": "bfloat16", "vocab_size": 128256})";

// Takes the text by value, so the shared base stays unchanged for the other cases. Only the first
// occurrence is replaced; a pattern therefore carries enough context to be unique, such as the
// closing bracket in "128009]".
std::string with(std::string text, const std::string& from, const std::string& to)
{
    const auto at = text.find(from);
    // This check records a failure but does not stop: with an absent pattern, the replace below
    // gets npos and throws std::out_of_range.
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

TEST(ModelConfig, ReadsTheLlama32Values)
{
    const auto c = ModelConfig::fromJson(kLlama32);
    EXPECT_EQ(c.hiddenSize, 3072);
    EXPECT_EQ(c.intermediateSize, 8192);
    EXPECT_EQ(c.numLayers, 28);
    EXPECT_EQ(c.numHeads, 24);
    EXPECT_EQ(c.numKvHeads, 8);
    EXPECT_EQ(c.headDim, 128);
    EXPECT_EQ(c.vocabSize, 128256);
    EXPECT_DOUBLE_EQ(c.rmsNormEps, 1e-5);
    EXPECT_DOUBLE_EQ(c.ropeTheta, 500000.0);
    EXPECT_TRUE(c.tieWordEmbeddings);
    EXPECT_EQ(c.bosTokenId, 128000);
    EXPECT_EQ(c.eosTokenIds, (std::vector<int> { 128001, 128008, 128009 }));
    // Any id in the list ends a reply, the last one included, while the begin token does not count
    // as an end.
    EXPECT_TRUE(c.isEos(128009));
    EXPECT_FALSE(c.isEos(128000));
    EXPECT_EQ(c.quantization.bits, 4);
    EXPECT_EQ(c.quantization.groupSize, 64);
    EXPECT_EQ(c.ropeScaling.type, RopeScaling::Type::Llama3);
    EXPECT_DOUBLE_EQ(c.ropeScaling.factor, 32.0);
}

// llama3 scaling on the 3B model: pairs 0..28 keep their frequency, 29..34 are blended,
// 35..63 are divided by the factor (32).
TEST(ModelConfig, Llama3RopeScalingBands)
{
    const auto c = ModelConfig::fromJson(kLlama32);
    const auto f = c.ropeFrequencies();
    // Fatal on purpose, because the loop indexes f up to 63. A head of 128 elements rotates in
    // pairs, hence 64 frequencies.
    ASSERT_EQ(f.size(), 64u);
    for (int i = 0; i < 64; ++i) {
        const double base = std::pow(500000.0, -2.0 * i / 128);
        // Positions per full turn. The bands meet at 8192 / 4 = 2048 and 8192 / 1 = 8192: pair 28
        // has about 1957 and pair 29 about 2402, pair 34 about 6695 and pair 35 about 8219.
        const double wavelength = 2 * std::numbers::pi / base;
        if (i <= 28) {
            EXPECT_DOUBLE_EQ(f[i], base) << i;
        } else if (i >= 35) {
            EXPECT_DOUBLE_EQ(f[i], base / 32) << i;
        } else {
            // Blend weight, 1 at wavelength 2048 and 0 at 8192; the 3 is high_freq_factor minus
            // low_freq_factor. Pair 29 gets about 0.80, pair 34 about 0.07, so both strict bounds
            // below hold.
            const double s = (8192 / wavelength - 1) / 3;
            EXPECT_NEAR(f[i], (1 - s) * base / 32 + s * base, 1e-15) << i;
            EXPECT_LT(f[i], base);
            EXPECT_GT(f[i], base / 32);
        }
    }
    // The other scaling fields stay in place, so the type alone must switch scaling off. The last
    // pair shows it best, as llama3 would divide it by 32.
    const auto plain
        = ModelConfig::fromJson(with(kLlama32, "\"rope_type\": \"llama3\"", "\"rope_type\": \"default\""));
    EXPECT_DOUBLE_EQ(plain.ropeFrequencies()[63], std::pow(500000.0, -126.0 / 128));
}

TEST(ModelConfig, DefaultsAndVariants)
{
    auto c = ModelConfig::fromJson(R"({"model_type": "llama", "hidden_size": 64, "intermediate_size": 128,
        "num_hidden_layers": 2, "num_attention_heads": 4, "vocab_size": 300, "eos_token_id": 7,
        "quantization": {"group_size": 32, "bits": 8, "model.layers.0.mlp.down_proj": {"group_size": 64, "bits": 4},
                         "lm_head": false}})");
    // Absent key/value head count falls back to the 4 attention heads, and the absent head size to
    // 64 / 4 = 16.
    EXPECT_EQ(c.numKvHeads, 4);
    EXPECT_EQ(c.headDim, 16);
    // A scalar end token becomes a list of one.
    EXPECT_EQ(c.eosTokenIds, std::vector<int> { 7 });
    EXPECT_FALSE(c.tieWordEmbeddings);
    EXPECT_EQ(c.ropeScaling.type, RopeScaling::Type::None);
    // Layer 1 has no entry of its own and gets the global 8 bits; layer 0 takes both values from
    // its override. An entry of false means unquantized, reported as 0 bits.
    EXPECT_EQ(c.quantizationFor("model.layers.1.mlp.down_proj").bits, 8);
    EXPECT_EQ(c.quantizationFor("model.layers.0.mlp.down_proj").bits, 4);
    EXPECT_EQ(c.quantizationFor("model.layers.0.mlp.down_proj").groupSize, 64);
    EXPECT_EQ(c.quantizationFor("lm_head").bits, 0);
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores. The message is a fragment that the error text must contain.
struct BadConfig {
    const char* name;
    std::string json;
    const char* message;
};

class RefusedConfig : public testing::TestWithParam<BadConfig> { };

TEST_P(RefusedConfig, NamesTheField)
{
    try {
        ModelConfig::fromJson(GetParam().json);
        // Reached only if parsing returns. An exception of another type is not caught here and
        // also fails the test.
        FAIL() << "accepted";
    } catch (const ModelError& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
    }
}

// Apart from the truncated JSON, each case edits the valid base once. 4294967295 would become -1
// in a 32-bit int, so expecting the original number in the message shows that the range check
// precedes narrowing. 999999 lies beyond the vocabulary of 128256, and 5 does not divide 24 heads.
// Removing hidden_size takes its comma along, so the text still parses and the missing field is
// what gets reported.
INSTANTIATE_TEST_SUITE_P(Config, RefusedConfig,
    testing::Values(BadConfig { "not_json", "{\"hidden_size\": ", "config.json is not valid JSON" },
        BadConfig { "other_architecture", with(kLlama32, "LlamaForCausalLM", "Qwen2ForCausalLM"),
            "field \"architectures\" is \"Qwen2ForCausalLM\"" },
        BadConfig { "other_model_type",
            with(kLlama32, "\"model_type\": \"llama\"", "\"model_type\": \"mistral\""),
            "field \"model_type\" is \"mistral\"" },
        BadConfig { "missing_hidden", with(kLlama32, "\"hidden_size\": 3072,", ""),
            "field \"hidden_size\" is missing" },
        BadConfig { "string_dimension", with(kLlama32, "\"hidden_size\": 3072", "\"hidden_size\": \"3072\""),
            "field \"hidden_size\" is not an integer" },
        BadConfig { "zero_layers", with(kLlama32, "\"num_hidden_layers\": 28", "\"num_hidden_layers\": 0"),
            "field \"num_hidden_layers\" must be positive" },
        BadConfig { "kv_not_divisor",
            with(kLlama32, "\"num_key_value_heads\": 8", "\"num_key_value_heads\": 5"),
            "field \"num_key_value_heads\" (5) does not divide" },
        BadConfig {
            "bits_3", with(kLlama32, "\"bits\": 4", "\"bits\": 3"), "field \"quantization.bits\" is 3" },
        BadConfig { "group_48", with(kLlama32, "\"group_size\": 64", "\"group_size\": 48"),
            "field \"quantization.group_size\" is 48" },
        BadConfig { "rope_yarn", with(kLlama32, "\"rope_type\": \"llama3\"", "\"rope_type\": \"yarn\""),
            "field \"rope_scaling.rope_type\" is \"yarn\"" },
        BadConfig { "attention_bias", with(kLlama32, "\"attention_bias\": false", "\"attention_bias\": true"),
            "field \"attention_bias\" is true" },
        BadConfig { "gelu", with(kLlama32, "\"silu\"", "\"gelu\""), "field \"hidden_act\" is \"gelu\"" },
        BadConfig {
            "eos_outside", with(kLlama32, "128009]", "999999]"), "field \"eos_token_id\" holds 999999" },
        BadConfig { "eos_negative", with(kLlama32, "128009]", "-1]"), "field \"eos_token_id\" holds -1" },
        BadConfig { "eos_wraps_to_negative", with(kLlama32, "128009]", "4294967295]"),
            "field \"eos_token_id\" holds 4294967295" },
        BadConfig { "eos_scalar_negative", with(kLlama32, "[128001, 128008, 128009]", "-5"),
            "field \"eos_token_id\" has the out-of-range value -5" },
        BadConfig { "odd_head_dim", with(kLlama32, "\"head_dim\": 128", "\"head_dim\": 127"),
            "field \"head_dim\" is odd" }),
    [](const testing::TestParamInfo<BadConfig>& info) { return std::string(info.param.name); });

} // namespace
} // namespace orisona
