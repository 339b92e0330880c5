// config.json for the llama family, as written by Hugging Face transformers and mlx-lm.
#include "orisona/model.h"

#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>
#include <optional>
#include <sstream>

namespace orisona {
namespace {

namespace sj = simdjson;

// Wraps one JSON object and turns simdjson's error codes into ModelErrors that name the file and
// the field. It holds a DOM handle and a view of the source name, so it must not outlive the
// parser or the string it was built from.
class Reader {
public:
    Reader(sj::dom::object root, std::string_view source)
        : m_root(root)
        , m_source(source)
    {
    }

    [[noreturn]] void fail(const std::string& field, const std::string& what) const
    {
        throw ModelError(std::string(m_source) + ": field \"" + field + "\" " + what);
    }

    // An explicit null counts as absent, here and in the getters below, so "head_dim": null
    // behaves like a config without head_dim.
    bool has(const char* key) const
    {
        sj::dom::element e;
        return !m_root[key].get(e) && !e.is_null();
    }

    // The fallback is returned before the range check. That is how bos_token_id can come back as
    // -1 although a negative number in the file is refused.
    int integer(const char* key, std::optional<int> fallback = std::nullopt) const
    {
        sj::dom::element e;
        if (m_root[key].get(e) || e.is_null()) {
            if (fallback)
                return *fallback;
            fail(key, "is missing");
        }
        std::int64_t v = 0;
        if (e.get_int64().get(v))
            fail(key, "is not an integer");
        // Bounds the value to 0..2^30 (1073741824) before it is narrowed to int, so the cast below
        // cannot change it.
        if (v < 0 || v > (1 << 30))
            fail(key, "has the out-of-range value " + std::to_string(v));
        return int(v);
    }

    // The fallback passes through the same test as a value from the file, so a computed default of
    // 0 is refused too.
    int positive(const char* key, std::optional<int> fallback = std::nullopt) const
    {
        const int v = integer(key, fallback);
        if (v <= 0)
            fail(key, "must be positive");
        return v;
    }

    double number(const char* key, double fallback) const
    {
        sj::dom::element e;
        if (m_root[key].get(e) || e.is_null())
            return fallback;
        double v = 0;
        // get_double also accepts JSON integers, so "rope_theta": 10000 reads as 10000.0. A value
        // of another type is an error, not a reason to use the fallback.
        if (e.get_double().get(v) || !std::isfinite(v))
            fail(key, "is not a number");
        return v;
    }

    bool boolean(const char* key, bool fallback) const
    {
        sj::dom::element e;
        if (m_root[key].get(e) || e.is_null())
            return fallback;
        bool v = false;
        if (e.get_bool().get(v))
            fail(key, "is not true or false");
        return v;
    }

    // Unlike the other getters this one does not fail on a wrong type: a missing key, null and a
    // non-string all give an empty string, which the caller treats as not stated.
    std::string string(const char* key) const
    {
        sj::dom::element e;
        std::string_view v;
        if (m_root[key].get(e) || e.get_string().get(v))
            return {};
        return std::string(v);
    }

    // False when the key is absent or null.
    bool element(const char* key, sj::dom::element& out) const
    {
        return !m_root[key].get(out) && !out.is_null();
    }

private:
    sj::dom::object m_root;
    std::string_view m_source;
};

// Both fields are required here, and the result has 4 or 8 bits. Linear::load and
// Linear::fromPacked read bits == 0 as not quantized, so that value must not come out of this
// function.
QuantizationConfig readQuantization(const Reader& r, sj::dom::object q, const std::string& field)
{
    QuantizationConfig out;
    std::int64_t bits = 0, group = 0;
    if (q["bits"].get_int64().get(bits))
        r.fail(field + ".bits", "is missing or not an integer");
    if (q["group_size"].get_int64().get(group))
        r.fail(field + ".group_size", "is missing or not an integer");
    if (bits != 4 && bits != 8)
        r.fail(field + ".bits", "is " + std::to_string(bits) + "; only 4 and 8 are supported");
    if (group != 32 && group != 64 && group != 128)
        r.fail(field + ".group_size", "is " + std::to_string(group) + "; only 32, 64 and 128 are supported");
    out.bits = int(bits);
    out.groupSize = int(group);
    return out;
}

} // namespace

ModelConfig ModelConfig::fromJson(std::string_view json, std::string_view source)
{
    // The parser owns the parsed document. Elements, objects and string views taken from it are
    // valid while it lives, so whatever is kept in the returned config is copied into strings and
    // numbers.
    sj::dom::parser parser;
    sj::dom::element rootElement;
    // padded_string copies the text and adds the spare bytes at the end that simdjson's wide reads
    // require.
    if (auto error = parser.parse(sj::padded_string(json)).get(rootElement))
        throw ModelError(std::string(source) + " is not valid JSON (" + sj::error_message(error)
            + "); incomplete download or corrupt file?");
    sj::dom::object root;
    if (rootElement.get_object().get(root))
        throw ModelError(std::string(source) + " is not a JSON object; incomplete download or corrupt file?");
    Reader r(root, source);
    ModelConfig c;

    // Architecture: "architectures" names the class, "model_type" the family.
    sj::dom::element archElement;
    sj::dom::array archs;
    // The first string in the list decides. A value that is not an array is treated like a missing
    // one, and model_type then has to identify the model.
    if (r.element("architectures", archElement) && !archElement.get_array().get(archs)) {
        for (auto a : archs) {
            std::string_view name;
            if (!a.get_string().get(name)) {
                c.architecture = std::string(name);
                break;
            }
        }
    }
    const std::string modelType = r.string("model_type");
    if (!c.architecture.empty() && c.architecture != "LlamaForCausalLM")
        r.fail("architectures", "is \"" + c.architecture + "\"; only LlamaForCausalLM models are supported");
    if (!modelType.empty() && modelType != "llama")
        r.fail("model_type", "is \"" + modelType + "\"; only \"llama\" models are supported");
    // One of the two names is enough, but whichever is present has already passed its own check
    // above.
    if (c.architecture.empty() && modelType.empty())
        r.fail("architectures", "is missing (and so is \"model_type\"); cannot tell which model this is");
    if (c.architecture.empty())
        c.architecture = "LlamaForCausalLM";
    const std::string act = r.string("hidden_act");
    if (!act.empty() && act != "silu")
        r.fail("hidden_act", "is \"" + act + "\"; only \"silu\" is supported");
    if (r.boolean("attention_bias", false))
        r.fail("attention_bias", "is true; projections with a bias are not supported");
    if (r.boolean("mlp_bias", false))
        r.fail("mlp_bias", "is true; projections with a bias are not supported");

    c.hiddenSize = r.positive("hidden_size");
    c.intermediateSize = r.positive("intermediate_size");
    c.numLayers = r.positive("num_hidden_layers");
    c.numHeads = r.positive("num_attention_heads");
    // Without the field every query head has its own key/value head, so 32 attention heads give 32
    // KV heads.
    c.numKvHeads = r.positive("num_key_value_heads", c.numHeads);
    // Tested before the division below can truncate: hidden_size 100 with 3 heads would give 33,
    // and 3 * 33 is 99. With an explicit head_dim the quotient is not used, so the remainder does
    // not matter.
    if (c.hiddenSize % c.numHeads != 0 && !r.has("head_dim"))
        r.fail("head_dim", "is missing and hidden_size is not a multiple of num_attention_heads");
    c.headDim = r.positive("head_dim", c.hiddenSize / c.numHeads);
    c.vocabSize = r.positive("vocab_size");
    c.maxPositionEmbeddings = r.positive("max_position_embeddings", 8192);
    c.rmsNormEps = r.number("rms_norm_eps", 1e-6);
    c.ropeTheta = r.number("rope_theta", 10000.0);
    c.tieWordEmbeddings = r.boolean("tie_word_embeddings", false);
    // Query heads share KV heads in equal groups: 32 heads over 8 KV heads make groups of 4, while
    // 32 over 6 would leave a remainder and is refused.
    if (c.numHeads % c.numKvHeads != 0) {
        // Appended piece by piece: GCC 12 misreads "(" + std::string&& as an overlapping copy.
        std::string why = "(";
        why += std::to_string(c.numKvHeads);
        why += ") does not divide num_attention_heads (";
        why += std::to_string(c.numHeads);
        why += ')';
        r.fail("num_key_value_heads", why);
    }
    if (c.headDim % 2 != 0)
        r.fail("head_dim", "is odd; rotary embeddings need an even head dimension");
    if (c.rmsNormEps <= 0)
        r.fail("rms_norm_eps", "must be positive");
    if (c.ropeTheta <= 1)
        r.fail("rope_theta", "must be greater than 1");

    sj::dom::element scaling;
    if (!r.element("rope_scaling", scaling)) {
        // absent or null: no scaling
    } else if (scaling.type() == sj::dom::element_type::OBJECT) {
        sj::dom::object s = scaling.get_object();
        std::string_view type;
        // get() returns an error code that is true on failure, so "type" is read when "rope_type"
        // is absent or not a string, and the failure is reported when both reads fail.
        if (s["rope_type"].get_string().get(type) && s["type"].get_string().get(type))
            r.fail("rope_scaling.rope_type", "is missing");
        if (type == "llama3") {
            Reader sr(s, source);
            c.ropeScaling.type = RopeScaling::Type::Llama3;
            c.ropeScaling.factor = sr.number("factor", 8.0);
            c.ropeScaling.lowFreqFactor = sr.number("low_freq_factor", 1.0);
            c.ropeScaling.highFreqFactor = sr.number("high_freq_factor", 4.0);
            c.ropeScaling.originalMaxPositions = sr.number("original_max_position_embeddings", 8192);
            // ropeFrequencies() divides by lowFreqFactor, highFreqFactor, factor and the
            // difference of the two frequency factors, so zeros and an empty or inverted band are
            // refused here.
            if (c.ropeScaling.factor <= 0 || c.ropeScaling.lowFreqFactor <= 0
                || c.ropeScaling.highFreqFactor <= c.ropeScaling.lowFreqFactor
                || c.ropeScaling.originalMaxPositions <= 0)
                r.fail("rope_scaling", "has inconsistent llama3 factors");
        } else if (type != "default") {
            r.fail(
                "rope_scaling.rope_type", "is \"" + std::string(type) + "\"; only \"llama3\" is supported");
        }
    } else {
        r.fail("rope_scaling", "is not an object");
    }

    // -1 stands for no BOS token. Model::bosToken tests for it with >= 0.
    c.bosTokenId = r.integer("bos_token_id", -1);
    sj::dom::element eos;
    if (r.element("eos_token_id", eos) && eos.type() == sj::dom::element_type::ARRAY) {
        for (auto e : eos.get_array()) {
            std::int64_t id = 0;
            if (e.get_int64().get(id))
                r.fail("eos_token_id", "holds an entry that is not a token id");
            // Checked before narrowing: 4294967295 would otherwise become -1 and pass.
            if (id < 0 || id >= c.vocabSize)
                r.fail("eos_token_id", "holds " + std::to_string(id) + ", outside the vocabulary");
            c.eosTokenIds.push_back(int(id));
        }
    } else if (r.has("eos_token_id")) {
        // integer() has refused negative ids here, and the loop below checks the upper bound. With
        // neither a list nor a number eosTokenIds stays empty, which Model::load may fill from the
        // chat template.
        c.eosTokenIds.push_back(r.integer("eos_token_id"));
    }
    for (int id : c.eosTokenIds)
        if (id >= c.vocabSize)
            r.fail("eos_token_id", "holds " + std::to_string(id) + ", outside the vocabulary");
    if (c.bosTokenId >= c.vocabSize)
        r.fail("bos_token_id", "is outside the vocabulary");

    // When both keys are present "quantization" wins and the other is not read.
    const char* qkey = r.has("quantization")
        ? "quantization"
        : (r.has("quantization_config") ? "quantization_config" : nullptr);
    if (qkey) {
        sj::dom::element qElement;
        sj::dom::object q;
        if (!r.element(qkey, qElement) || qElement.get_object().get(q))
            r.fail(qkey, "is not an object");
        c.quantization = readQuantization(r, q, qkey);
        // mlx-lm writes per-module settings beside the defaults: an object, or false for a float module.
        for (auto field : q) {
            // These keys belong to the defaults. The remaining keys are module names, matched
            // literally by quantizationFor().
            if (field.key == "bits" || field.key == "group_size" || field.key == "mode")
                continue;
            sj::dom::object mod;
            // An object replaces the defaults for its module and must carry both bits and
            // group_size. A false entry is stored as an empty config, which keeps the defaults
            // from applying to a float module. Other value types are ignored.
            if (!field.value.get_object().get(mod))
                c.moduleQuantization.emplace_back(std::string(field.key),
                    readQuantization(r, mod, std::string(qkey) + "." + std::string(field.key)));
            else if (field.value.is_bool() && !field.value.get_bool().value())
                c.moduleQuantization.emplace_back(std::string(field.key), QuantizationConfig {});
        }
    }
    return c;
}

// The bytes are read in binary mode so that the parser sees them unchanged. Error messages from
// fromJson carry the bare file name, not the full path.
ModelConfig ModelConfig::fromFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw ModelError("cannot read " + path.string() + "; is this a model folder?");
    std::ostringstream text;
    text << in.rdbuf();
    return fromJson(text.str(), path.filename().string());
}

// Matches the full module name exactly, with no prefixes or wildcards. An entry replaces the
// defaults as a whole, so one with 0 bits hides them.
QuantizationConfig ModelConfig::quantizationFor(std::string_view module) const
{
    for (const auto& [name, q] : moduleQuantization)
        if (name == module)
            return q;
    return quantization;
}

bool ModelConfig::isEos(int token) const
{
    return std::find(eosTokenIds.begin(), eosTokenIds.end(), token) != eosTokenIds.end();
}

// Gives one frequency for each pair of head dimensions, theta^(-2i / headDim). With theta 10000
// and headDim 4 the result is 1 and 0.01.
std::vector<double> ModelConfig::ropeFrequencies() const
{
    const int pairs = headDim / 2;
    std::vector<double> f(static_cast<std::size_t>(pairs));
    for (int i = 0; i < pairs; ++i)
        f[std::size_t(i)] = std::pow(ropeTheta, -2.0 * i / headDim);
    if (ropeScaling.type != RopeScaling::Type::Llama3)
        return f;
    // llama3: long wavelengths are stretched by `factor`, short ones kept, the band between blended.
    const auto& s = ropeScaling;
    // With 8192 original positions and factors 1 and 4, the band runs from wavelength 2048 to
    // 8192. The larger frequency factor gives the shorter wavelength.
    const double lowWavelength = s.originalMaxPositions / s.lowFreqFactor;
    const double highWavelength = s.originalMaxPositions / s.highFreqFactor;
    for (auto& freq : f) {
        const double wavelength = 2 * std::numbers::pi / freq;
        if (wavelength < highWavelength)
            continue;
        if (wavelength > lowWavelength) {
            freq /= s.factor;
        } else {
            // smooth is 1 at the short end of the band and 0 at the long end, so the curve has no
            // jump at either border. Wavelength 4096 in the band 2048 to 8192 gives (2 - 1) / (4 -
            // 1) = 1/3, and with factor 8 the frequency becomes 2/3 / 8 + 1/3, about 0.417 of what
            // it was.
            const double smooth = (s.originalMaxPositions / wavelength - s.lowFreqFactor)
                / (s.highFreqFactor - s.lowFreqFactor);
            freq = (1 - smooth) * freq / s.factor + smooth * freq;
        }
    }
    return f;
}

} // namespace orisona
