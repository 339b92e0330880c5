// The packed weights file: written on a first load, mapped on the next with identical results,
// ignored (and rewritten) when stale or damaged, never a reason for a load to fail.
#include "llama/packedweights.h"
#include "orisona/model.h"
#include "orisona/session.h"
#include "safetensors/safetensors.h"

#include "tinymodels.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace orisona {
namespace {

using testing_support::copyTinyModel;
using testing_support::shapeTestName;
using testing_support::tinyModel;

std::filesystem::path scratchRoot()
{
    return std::filesystem::temp_directory_path() / ("orisona-packed-" + std::to_string(::getpid()));
}

// Removes the model copies (a few MB each) when the tests end.
class ScratchCleanup : public testing::Environment {
public:
    void TearDown() override { std::filesystem::remove_all(scratchRoot()); }
};
const auto* const g_cleanup = testing::AddGlobalTestEnvironment(new ScratchCleanup);

std::filesystem::path scratchDir(const std::string& name)
{
    const auto dir = scratchRoot() / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

std::filesystem::path copyModel(const std::string& shape)
{
    const auto dst = scratchDir(shape);
    copyTinyModel(shape, dst);
    return dst;
}

// Waits for the background write, so that the status is final.
std::shared_ptr<const Model> load(const std::filesystem::path& dir, const std::filesystem::path& packed)
{
    LoadOptions options;
    options.loadTokenizer = false;
    options.packedWeights = packed;
    auto model = Model::load(dir, options);
    model->waitForPackedWeights();
    return model;
}

std::vector<float> promptLogits(const std::shared_ptr<const Model>& model)
{
    Session session(model);
    std::vector<TokenId> prompt;
    for (int i = 0; i < 23; ++i)
        prompt.push_back(TokenId((i * 7919 + 13) % model->config().vocabSize));
    auto logits = session.prefill(prompt);
    std::vector<float> out(logits.begin(), logits.end());
    logits = session.decode(3);
    out.insert(out.end(), logits.begin(), logits.end());
    return out;
}

std::string bytesOf(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeBytes(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class PackedTinyModel : public testing::TestWithParam<std::string> { };

TEST_P(PackedTinyModel, MappedWeightsGiveTheRepackedResults)
{
    const auto original = tinyModel(GetParam());
    REQUIRE_MODEL(original);
    const auto dir = copyModel(GetParam());
    const auto packed = dir / "model.orisona-packed";
    const auto plain = promptLogits(load(dir, {}));

    auto first = load(dir, packed);
    EXPECT_EQ(first->packedWeightsStatus(), "written");
    EXPECT_EQ(promptLogits(first), plain);
    first.reset();
    ASSERT_TRUE(std::filesystem::exists(packed));
    EXPECT_FALSE(std::filesystem::exists(dir / ("model.orisona-packed.partial-" + std::to_string(::getpid()))));

    auto second = load(dir, packed);
    EXPECT_TRUE(second->packedWeightsStatus().starts_with("mapped")) << second->packedWeightsStatus();
    EXPECT_EQ(promptLogits(second), plain) << "mapped weights must compute exactly what repacked ones do";
    const auto written = std::filesystem::last_write_time(packed);
    second.reset();
    EXPECT_EQ(std::filesystem::last_write_time(packed), written) << "a mapped file is not written again";
}

INSTANTIATE_TEST_SUITE_P(Shapes, PackedTinyModel,
    ORISONA_TINY_SHAPES, shapeTestName);

TEST(PackedWeights, StaleFileIsReplaced)
{
    const auto original = tinyModel("gqa");
    REQUIRE_MODEL(original);
    const auto dir = copyModel("gqa");
    const auto packed = dir / "model.orisona-packed";
    const auto plain = promptLogits(load(dir, {}));
    load(dir, packed);

    // A new download of the model: another modification time (and here the same bytes).
    const auto weights = dir / "model.safetensors";
    std::filesystem::last_write_time(weights, std::filesystem::last_write_time(weights) + std::chrono::hours(1));
    std::string why;
    {
        SafetensorsFile file = SafetensorsFile::open(weights);
        EXPECT_EQ(PackedWeightsFile::open(packed, packedSourceOf(file), &why), nullptr);
        EXPECT_EQ(why, "written for another model.safetensors");
    }
    auto model = load(dir, packed);
    EXPECT_EQ(model->packedWeightsStatus(), "written");
    EXPECT_EQ(promptLogits(model), plain);
    EXPECT_TRUE(load(dir, packed)->packedWeightsStatus().starts_with("mapped"));
}

TEST(PackedWeights, WrittenInTheBackgroundWhileTheModelWorks)
{
    const auto original = tinyModel("gqa4-g128");
    REQUIRE_MODEL(original);
    const auto dir = copyModel("gqa4-g128");
    const auto packed = dir / "model.orisona-packed";
    const auto plain = promptLogits(load(dir, {}));
    LoadOptions options;
    options.loadTokenizer = false;
    options.packedWeights = packed;
    auto model = Model::load(dir, options);
    const std::string status = model->packedWeightsStatus();
    EXPECT_TRUE(status == "writing" || status == "written") << status;
    EXPECT_EQ(promptLogits(model), plain) << "sessions run while the file is written";
    model->waitForPackedWeights();
    EXPECT_EQ(model->packedWeightsStatus(), "written");
    model->waitForPackedWeights(); // nothing left to wait for

    // A model dropped at once: its write either finished or was stopped, never left half done.
    for (int i = 0; i < 5; ++i) {
        std::filesystem::remove(packed);
        Model::load(dir, options).reset();
        for (const auto& e : std::filesystem::directory_iterator(dir))
            EXPECT_EQ(e.path().filename().string().find(".partial-"), std::string::npos) << e.path();
        std::string why;
        if (std::filesystem::exists(packed)) {
            SafetensorsFile file = SafetensorsFile::open(dir / "model.safetensors");
            EXPECT_NE(PackedWeightsFile::open(packed, packedSourceOf(file), &why), nullptr) << why;
        }
    }
}

TEST(PackedWeights, PartialFilesOfDeadWritersAreRemoved)
{
    const auto original = tinyModel("mha");
    REQUIRE_MODEL(original);
    const auto dir = copyModel("mha");
    // 999999999 is above any pid the system hands out; our own pid's file is being written.
    const auto dead = dir / "model.orisona-packed.partial-999999999-a1B2c3";
    const auto deadOld = dir / "model.orisona-packed.partial-999999999";
    const auto unrelated = dir / "model.orisona-packed.partial-notes";
    writeBytes(dead, "left by a crash");
    writeBytes(deadOld, "left by a crash of an earlier version");
    writeBytes(unrelated, "not ours");
    EXPECT_EQ(load(dir, dir / "model.orisona-packed")->packedWeightsStatus(), "written");
    EXPECT_FALSE(std::filesystem::exists(dead));
    EXPECT_FALSE(std::filesystem::exists(deadOld));
    EXPECT_TRUE(std::filesystem::exists(unrelated));
}

TEST(PackedWeights, UnwritableLocationDoesNotFailTheLoad)
{
    const auto original = tinyModel("mha");
    REQUIRE_MODEL(original);
    auto model = load(original, scratchDir("unwritable") / "missing-folder" / "model.orisona-packed");
    EXPECT_TRUE(model->packedWeightsStatus().starts_with("not written: cannot create"))
        << model->packedWeightsStatus();
    EXPECT_EQ(promptLogits(model), promptLogits(load(original, {})));
}

// A small valid file written from random matrices, then damaged one way per case.
struct Damage {
    const char* name;
    std::function<void(std::string&)> apply;
    const char* reason;
};

void putU64(std::string& bytes, std::size_t at, std::uint64_t v)
{
    std::memcpy(bytes.data() + at, &v, 8);
}

std::uint64_t getU64(const std::string& bytes, std::size_t at)
{
    std::uint64_t v;
    std::memcpy(&v, bytes.data() + at, 8);
    return v;
}

kernels::QuantizedMatrix randomMatrix(std::int64_t rows, std::int64_t cols, std::uint32_t seed)
{
    const auto sizes = kernels::QuantizedMatrix::mlxSizes(rows, cols, 64, 4);
    std::vector<std::byte> words(sizes.words), scales(sizes.scales), biases(sizes.biases);
    std::mt19937 rng(seed);
    for (auto& b : words)
        b = std::byte(rng());
    for (std::size_t i = 0; i < scales.size(); i += 2) {
        const std::uint16_t s = std::uint16_t(0x2000 + (rng() & 0x3FF)), b = std::uint16_t(0xA000 + (rng() & 0x3FF));
        std::memcpy(scales.data() + i, &s, 2);
        std::memcpy(biases.data() + i, &b, 2);
    }
    return kernels::QuantizedMatrix::fromMlx(words, scales, biases, rows, cols, 64, 4);
}

TEST(PackedWeights, DamagedFilesAreIgnoredWithTheReason)
{
    const auto dir = scratchDir("damaged");
    const auto path = dir / "weights.packed";
    const PackedSource source { 1234, 5678, 91011 };
    const auto a = randomMatrix(40, 128, 1);
    const auto b = randomMatrix(16, 256, 2);
    const std::pair<std::string, const kernels::QuantizedMatrix*> matrices[]
        = { { "model.a", &a }, { "model.b", &b } };
    PackedWeightsFile::write(path, source, matrices);
    const std::string good = bytesOf(path);

    // Entry 0 starts at byte 56: u32 name length (7), the name, rows, cols, group, bits, offset, bytes.
    const std::size_t entry0 = 56, offset0 = entry0 + 4 + 7 + 8 + 8 + 4 + 4, bytes0 = offset0 + 8;
    const std::size_t entry1 = bytes0 + 8, offset1 = entry1 + 4 + 7 + 8 + 8 + 4 + 4;
    const Damage cases[] = {
        { "empty", [](std::string& s) { s.clear(); }, "too short for its header" },
        { "truncated", [](std::string& s) { s.resize(s.size() - 100); }, "incomplete" },
        { "magic", [](std::string& s) { s[0] = 'X'; }, "not a packed weights file" },
        { "version", [](std::string& s) { s[8] = 99; }, "written for layout version 99" },
        { "source", [](std::string& s) { s[32] ^= 1; }, "written for another model.safetensors" },
        { "entry count", [](std::string& s) { s[14] = 0x10; }, "implausible entry count" },
        { "name length", [&](std::string& s) { putU64(s, entry0, 0x7FFFFFFF); }, "cut short" },
        { "offset past the end", [&](std::string& s) { putU64(s, offset1, getU64(s, offset1) + (1 << 20)); },
            "lies outside the file" },
        { "offset unaligned", [&](std::string& s) { putU64(s, offset0, getU64(s, offset0) + 8); },
            "lies outside the file" },
        { "offset wraps", [&](std::string& s) { putU64(s, offset1, ~std::uint64_t(0) - 4095); },
            "lies outside the file" },
        { "wrong byte count", [&](std::string& s) { putU64(s, bytes0, getU64(s, bytes0) - 64); },
            "has the wrong size" },
        { "over the header", [&](std::string& s) { putU64(s, offset0, 0); }, "overlaps the header" },
        { "unsupported bits", [&](std::string& s) { s[entry0 + 4 + 7 + 8 + 8 + 4] = 3; }, "unsupported bits" },
        { "duplicate", [&](std::string& s) { s[entry1 + 4 + 6] = 'a'; }, "appears twice" },
        // Well formed, but not what was written: the content checksum notices.
        { "renamed entry", [&](std::string& s) { s[entry0 + 4 + 6] = 'z'; }, "content checksum mismatch" },
        { "zeroed data",
            [&](std::string& s) { std::memset(s.data() + getU64(s, offset0), 0, 64); },
            "content checksum mismatch" },
        { "zeroed tail",
            [&](std::string& s) { std::memset(s.data() + getU64(s, offset1) + b.storageBytes() - 16, 0, 16); },
            "content checksum mismatch" },
        { "checksum field", [&](std::string& s) { s[48] ^= 0x40; }, "content checksum mismatch" },
    };
    for (const Damage& d : cases) {
        std::string bytes = good;
        d.apply(bytes);
        writeBytes(path, bytes);
        std::string why;
        EXPECT_EQ(PackedWeightsFile::open(path, source, &why), nullptr) << d.name;
        EXPECT_NE(why.find(d.reason), std::string::npos) << d.name << ": " << why;
    }

    writeBytes(path, good);
    std::string why;
    auto file = PackedWeightsFile::open(path, source, &why);
    ASSERT_NE(file, nullptr) << why;
    EXPECT_EQ(file->entryCount(), 2u);
    const auto data = file->find("model.b", 16, 256, 64, 4);
    ASSERT_EQ(data.size(), b.storageBytes());
    EXPECT_EQ(std::memcmp(data.data(), b.packedData(), data.size()), 0);
    EXPECT_TRUE(file->find("model.b", 16, 256, 32, 4).empty()) << "another group size is another matrix";
    EXPECT_TRUE(file->find("model.c", 16, 256, 64, 4).empty());
    EXPECT_EQ(PackedWeightsFile::open(dir / "none", source, &why), nullptr);
    EXPECT_EQ(why, "not written yet");
}

// Two loads of one model in one process write the same file at once: each writer has its own
// temporary file, so whichever publishes last, the file is whole and holds the matrices.
TEST(PackedWeights, ConcurrentWritersPublishWholeFiles)
{
    const auto dir = scratchDir("concurrent");
    const auto path = dir / "weights.packed";
    const PackedSource source { 42, 43, 44 };
    const auto a = randomMatrix(1024, 2048, 5);
    const auto b = randomMatrix(512, 1024, 6);
    const std::pair<std::string, const kernels::QuantizedMatrix*> matrices[]
        = { { "model.a", &a }, { "model.b", &b } };
    for (int round = 0; round < 6; ++round) {
        std::vector<std::thread> writers;
        for (int w = 0; w < 3; ++w)
            writers.emplace_back([&] { PackedWeightsFile::write(path, source, matrices); });
        for (auto& t : writers)
            t.join();
        std::string why;
        auto file = PackedWeightsFile::open(path, source, &why);
        ASSERT_NE(file, nullptr) << "round " << round << ": " << why;
        for (const auto& [name, m] : matrices) {
            const auto data = file->find(name, m->rows(), m->cols(), m->groupSize(), m->bits());
            ASSERT_EQ(data.size(), m->storageBytes()) << name;
            EXPECT_EQ(std::memcmp(data.data(), m->packedData(), data.size()), 0) << "round " << round << ": " << name;
        }
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        EXPECT_EQ(entry.path().filename(), "weights.packed") << "left behind: " << entry.path();
}

TEST(PackedWeights, DamagedFileBesideAModelIsRewritten)
{
    const auto original = tinyModel("gqa");
    REQUIRE_MODEL(original);
    const auto dir = copyModel("gqa");
    const auto packed = dir / "model.orisona-packed";
    load(dir, packed);
    std::string bytes = bytesOf(packed);
    bytes.resize(bytes.size() / 2);
    writeBytes(packed, bytes);
    auto model = load(dir, packed);
    EXPECT_EQ(model->packedWeightsStatus(), "written");
    EXPECT_EQ(promptLogits(model), promptLogits(load(dir, {})));
}

} // namespace
} // namespace orisona
