// The packed weights file: written on the first load and mapped from then on with identical
// results, enough without model.safetensors, file-backed from the first load on; ignored (and
// rewritten) when stale or damaged beside model.safetensors, refused with the reason without it.
#include "llama/packedweights.h"
#include "llama/weights.h"
#include "orisona/model.h"
#include "orisona/session.h"
#include "safetensors/safetensors.h"

#include "tinymodels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <span>
#include <sstream>
#include <stop_token>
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

std::shared_ptr<const Model> load(const std::filesystem::path& dir, const std::filesystem::path& packed)
{
    LoadOptions options;
    options.loadTokenizer = false;
    options.packedWeights = packed;
    return Model::load(dir, options);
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
    EXPECT_TRUE(first->packedWeightsStatus().starts_with("written and mapped")) << first->packedWeightsStatus();
    ASSERT_TRUE(first->packedWeights().has_value());
    EXPECT_TRUE(first->packedWeights()->verified);
    EXPECT_EQ(first->packedWeights()->size, std::filesystem::file_size(packed));
    EXPECT_EQ(promptLogits(first), plain) << "the first load computes with the mapped file too";
    first.reset();
    for (const auto& e : std::filesystem::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find(".partial-"), std::string::npos) << e.path();

    auto second = load(dir, packed);
    EXPECT_TRUE(second->packedWeightsStatus().starts_with("mapped")) << second->packedWeightsStatus();
    EXPECT_FALSE(second->packedWeights()->verified) << "a mapped file is checked in full only when asked";
    EXPECT_EQ(promptLogits(second), plain) << "mapped weights must compute exactly what repacked ones do";
    const auto written = std::filesystem::last_write_time(packed);
    second.reset();
    EXPECT_EQ(std::filesystem::last_write_time(packed), written) << "a mapped file is not written again";

    // Everything the model needs is in the packed file: norms, unquantized matrices, all of it.
    std::filesystem::remove(dir / "model.safetensors");
    auto alone = load(dir, packed);
    EXPECT_TRUE(alone->packedWeightsStatus().starts_with("mapped")) << alone->packedWeightsStatus();
    EXPECT_EQ(promptLogits(alone), plain) << "without model.safetensors";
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
        const PackedSource source = packedSourceOf(file);
        EXPECT_EQ(PackedWeightsFile::open(packed, &source, &why), nullptr);
        EXPECT_EQ(why, "written for another model.safetensors");
    }
    auto model = load(dir, packed);
    EXPECT_TRUE(model->packedWeightsStatus().starts_with("written")) << model->packedWeightsStatus();
    EXPECT_EQ(promptLogits(model), plain);
    EXPECT_TRUE(load(dir, packed)->packedWeightsStatus().starts_with("mapped"));
}

// A load cancelled while it writes the file ends with an error and leaves nothing behind.
TEST(PackedWeights, CancelledWriteLeavesNothing)
{
    const auto original = tinyModel("gqa4-g128");
    REQUIRE_MODEL(original);
    const auto dir = copyModel("gqa4-g128");
    const auto packed = dir / "model.orisona-packed";
    std::stop_source cancel;
    cancel.request_stop();
    LoadOptions options;
    options.loadTokenizer = false;
    options.packedWeights = packed;
    options.cancel = cancel.get_token();
    try {
        Model::load(dir, options);
        FAIL() << "a cancelled load returned a model";
    } catch (const ModelError& e) {
        EXPECT_NE(std::string(e.what()).find("cancelled"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(std::filesystem::exists(packed));
    for (const auto& e : std::filesystem::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find(".partial-"), std::string::npos) << e.path();
    options.cancel = {};
    EXPECT_TRUE(Model::load(dir, options)->packedWeightsStatus().starts_with("written"));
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
    EXPECT_TRUE(load(dir, dir / "model.orisona-packed")->packedWeightsStatus().starts_with("written"));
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

    // The entry table starts where the u64 at byte 48 says; per entry: u32 name length (7), the
    // name, rows, cols, group, bits, offset, bytes.
    const std::size_t entry0 = std::size_t(getU64(good, 48)), offset0 = entry0 + 4 + 7 + 8 + 8 + 4 + 4,
                      bytes0 = offset0 + 8;
    const std::size_t entry1 = bytes0 + 8, offset1 = entry1 + 4 + 7 + 8 + 8 + 4 + 4;
    const Damage cases[] = {
        { "empty", [](std::string& s) { s.clear(); }, "too short for its header" },
        { "truncated", [](std::string& s) { s.resize(s.size() - 100); }, "incomplete" },
        { "magic", [](std::string& s) { s[0] = 'X'; }, "not a packed weights file" },
        // A newer version's layout that does not say it keeps this one (byte 72).
        { "version", [](std::string& s) { s[8] = 99, s[72] = 0; }, "written for layout version 99" },
        // One that says so is read as this layout: the checksums cover the header.
        { "version, readable", [](std::string& s) { s[8] = 99; }, "content checksum mismatch" },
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
        { "over the header", [&](std::string& s) { putU64(s, offset0, 0); }, "lies outside the file" },
        { "table past the end", [&](std::string& s) { putU64(s, 48, s.size() + 1); }, "entry table lies outside" },
        { "table in the header", [&](std::string& s) { putU64(s, 48, 8); }, "entry table lies outside" },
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
        { "checksum field", [&](std::string& s) { s[56] ^= 0x40; }, "content checksum mismatch" },
    };
    for (const Damage& d : cases) {
        std::string bytes = good;
        d.apply(bytes);
        writeBytes(path, bytes);
        std::string why;
        EXPECT_EQ(PackedWeightsFile::open(path, &source, &why), nullptr) << d.name;
        EXPECT_NE(why.find(d.reason), std::string::npos) << d.name << ": " << why;
    }

    writeBytes(path, good);
    std::string why;
    auto file = PackedWeightsFile::open(path, &source, &why);
    ASSERT_NE(file, nullptr) << why;
    EXPECT_EQ(file->entryCount(), 2u);
    const auto data = file->find("model.b", 16, 256, 64, 4);
    ASSERT_EQ(data.size(), b.storageBytes());
    EXPECT_EQ(std::memcmp(data.data(), b.packedData(), data.size()), 0);
    EXPECT_TRUE(file->find("model.b", 16, 256, 32, 4).empty()) << "another group size is another matrix";
    EXPECT_TRUE(file->find("model.c", 16, 256, 64, 4).empty());
    EXPECT_TRUE(file->verifyAll(&why)) << why;
    EXPECT_EQ(PackedWeightsFile::open(dir / "none", &source, &why), nullptr);
    EXPECT_EQ(why, "not written yet");
    // Without a source to compare with (model.safetensors gone), the file's own checks remain.
    EXPECT_NE(PackedWeightsFile::open(path, nullptr, &why), nullptr) << why;
    writeBytes(path, good.substr(0, good.size() - 100));
    EXPECT_EQ(PackedWeightsFile::open(path, nullptr, &why), nullptr);
    EXPECT_NE(why.find("incomplete"), std::string::npos) << why;
}

// A byte changed between the sampled blocks passes the check on open, not the full one.
TEST(PackedWeights, FullCheckFindsWhatTheSampleMisses)
{
    const auto dir = scratchDir("full-check");
    const auto path = dir / "weights.packed";
    const PackedSource source { 1, 2, 3 };
    const auto a = randomMatrix(1024, 2048, 3);
    const std::pair<std::string, const kernels::QuantizedMatrix*> matrices[] = { { "model.a", &a } };
    PackedWeightsFile::write(path, source, matrices);
    std::string bytes = bytesOf(path);
    ASSERT_GT(a.storageBytes(), 300000u);
    bytes[4096 + 100000] ^= 0x10; // inside the data, between the blocks sampled every 256 KiB
    writeBytes(path, bytes);
    std::string why;
    auto file = PackedWeightsFile::open(path, &source, &why);
    ASSERT_NE(file, nullptr) << why;
    EXPECT_FALSE(file->verifyAll(&why));
    EXPECT_NE(why.find("full checksum mismatch"), std::string::npos) << why;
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
        auto file = PackedWeightsFile::open(path, &source, &why);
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
    EXPECT_TRUE(model->packedWeightsStatus().starts_with("written")) << model->packedWeightsStatus();
    EXPECT_EQ(promptLogits(model), promptLogits(load(dir, {})));
}

// With model.safetensors gone, the packed file is the model: a damaged one is refused with an
// error that says what is wrong and what to do, never used and never a crash.
TEST(PackedWeights, DamagedFileWithoutTheSafetensorsIsRefused)
{
    const auto original = tinyModel("gqa");
    REQUIRE_MODEL(original);
    const auto dir = copyModel("gqa");
    const auto packed = dir / "model.orisona-packed";
    load(dir, packed);
    std::filesystem::remove(dir / "model.safetensors");
    const std::string good = bytesOf(packed);
    ASSERT_TRUE(load(dir, packed)->packedWeightsStatus().starts_with("mapped"));

    struct Case {
        const char* name;
        std::function<void(std::string&)> damage; // null: the file is removed
        const char* reason;
    };
    const Case cases[] = {
        { "removed", nullptr, "not written yet" },
        { "empty", [](std::string& s) { s.clear(); }, "too short for its header" },
        { "cut in half", [](std::string& s) { s.resize(s.size() / 2); }, "incomplete" },
        { "header zeroed", [](std::string& s) { std::memset(s.data(), 0, 64); }, "not a packed weights file" },
        { "first data block zeroed", [](std::string& s) { std::memset(s.data() + 4096, 0, 4096); },
            "content checksum mismatch" },
        { "another layout", [](std::string& s) { s[8] = 2; }, "written for layout version 2" },
    };
    for (const Case& c : cases) {
        std::string bytes = good;
        if (c.damage) {
            c.damage(bytes);
            writeBytes(packed, bytes);
        } else {
            std::filesystem::remove(packed);
        }
        try {
            load(dir, packed);
            ADD_FAILURE() << c.name << ": a damaged file was used";
        } catch (const PackedWeightsError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(c.reason), std::string::npos) << c.name << ": " << what;
            EXPECT_NE(what.find("must be downloaded again"), std::string::npos) << c.name << ": " << what;
        }
    }
    // A file of another model (other shapes) is not this model's either.
    const auto other = copyModel("mha");
    load(other, other / "model.orisona-packed");
    std::filesystem::copy_file(
        other / "model.orisona-packed", packed, std::filesystem::copy_options::overwrite_existing);
    EXPECT_THROW(load(dir, packed), PackedWeightsError);
}

// Writes the packed file at `packed` again, holding the same weights, as another version writes
// it: `layoutVersion` in its header, readable as it is from `readableFrom` on.
void rewriteAs(const std::filesystem::path& packed, const PackedSource& source, std::uint32_t layoutVersion,
    std::uint32_t readableFrom)
{
    std::string why;
    const auto file = PackedWeightsFile::open(packed, nullptr, &why);
    ASSERT_NE(file, nullptr) << why;
    PackedWeightsFile::Writer writer(packed, source, layoutVersion, readableFrom);
    file->forEachEntry([&](const std::string& name, std::int64_t rows, std::int64_t cols, int groupSize, int bits,
                           std::span<const std::uint8_t> data) { writer.add(name, rows, cols, groupSize, bits, data.data()); });
    writer.finish();
}

std::shared_ptr<const Model> loadChecked(const std::filesystem::path& dir, const std::filesystem::path& packed)
{
    LoadOptions options;
    options.loadTokenizer = false;
    options.packedWeights = packed;
    options.verifyPackedWeights = true; // as the app loads a managed copy
    return Model::load(dir, options);
}

// Once model.safetensors is gone the packed file is the only copy of the weights, so a file in
// another version's layout is never taken for damage (which would have it removed and the
// model fetched again, or lost offline). A newer version's file that keeps this layout is read
// as it is; one in a layout this version cannot read is refused saying so, and beside
// model.safetensors the model is loaded from that instead: the file is left exactly as it was.
TEST(PackedWeights, AnotherVersionsFileIsLeftAsItIs)
{
    const auto original = tinyModel("gqa");
    REQUIRE_MODEL(original);
    const auto plain = promptLogits(load(original, {}));
    constexpr std::uint32_t kThis = PackedWeightsFile::kLayoutVersion;
    struct Case {
        const char* name;
        std::uint32_t version, readableFrom;
        bool safetensors;
        bool mapped;
    };
    const Case cases[] = {
        { "newer, keeps this layout", kThis + 1, kThis, false, true },
        { "newer, keeps this layout, beside model.safetensors", kThis + 1, kThis, true, true },
        { "newer layout", kThis + 1, kThis + 1, false, false },
        { "newer layout, says nothing", kThis + 5, 0, false, false },
        { "newer layout, beside model.safetensors", kThis + 1, kThis + 1, true, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto dir = copyModel("gqa");
        const auto packed = dir / "model.orisona-packed";
        load(dir, packed);
        PackedSource source;
        {
            const SafetensorsFile weights = SafetensorsFile::open(dir / "model.safetensors");
            source = packedSourceOf(weights);
        }
        rewriteAs(packed, source, c.version, c.readableFrom);
        if (!c.safetensors)
            std::filesystem::remove(dir / "model.safetensors");
        const std::string before = bytesOf(packed);
        const auto stamp = packedFileStampOf(packed);

        if (c.mapped) {
            const auto model = loadChecked(dir, packed);
            EXPECT_TRUE(model->packedWeightsStatus().starts_with("mapped")) << model->packedWeightsStatus();
            EXPECT_EQ(promptLogits(model), plain);
        } else if (c.safetensors) {
            const auto model = loadChecked(dir, packed);
            EXPECT_NE(model->packedWeightsStatus().find("by a newer version"), std::string::npos)
                << model->packedWeightsStatus();
            EXPECT_FALSE(model->packedWeights().has_value());
            EXPECT_EQ(promptLogits(model), plain);
        } else {
            try {
                loadChecked(dir, packed);
                ADD_FAILURE() << "a file in a layout this version cannot read was used";
            } catch (const PackedWeightsError& e) {
                ADD_FAILURE() << "taken for damage (the model would be fetched again): " << e.what();
            } catch (const ModelError& e) {
                const std::string what = e.what();
                EXPECT_NE(what.find("newer version"), std::string::npos) << what;
                EXPECT_NE(what.find("left as it is"), std::string::npos) << what;
            }
            // Read in full because its time changed, it cannot be judged either: left alone.
            EXPECT_EQ(checkPackedWeights(packed).result, PackedWeightsCheck::Result::Unchecked);
        }
        EXPECT_EQ(bytesOf(packed), before);
        EXPECT_EQ(packedFileStampOf(packed), stamp);
    }
}

// The byte that says an older reader may read a newer file as it is decides how the file is
// read, so it is checked like the rest of the header: a newer layout's file whose byte was
// damaged into "readable from this version" is not read as this layout.
TEST(PackedWeights, ADamagedReadableFromByteIsNotBelieved)
{
    const auto original = tinyModel("gqa");
    REQUIRE_MODEL(original);
    constexpr std::uint32_t kThis = PackedWeightsFile::kLayoutVersion;
    const auto dir = copyModel("gqa");
    const auto packed = dir / "model.orisona-packed";
    load(dir, packed);
    PackedSource source;
    {
        const SafetensorsFile weights = SafetensorsFile::open(dir / "model.safetensors");
        source = packedSourceOf(weights);
    }
    std::filesystem::remove(dir / "model.safetensors");
    const std::string good = bytesOf(packed);
    struct Case {
        const char* name;
        std::uint32_t readableFrom; // as written
        std::uint32_t damagedTo; // byte 72 afterwards
        bool mapped;
    };
    const Case cases[] = {
        { "intact, keeps this layout", kThis, kThis, true },
        { "a newer layout damaged into this one", kThis + 1, kThis, false },
        { "this layout damaged into another", kThis, kThis + 1, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(packed, good);
        rewriteAs(packed, source, kThis + 1, c.readableFrom);
        std::string bytes = bytesOf(packed);
        std::memcpy(bytes.data() + 72, &c.damagedTo, 4);
        writeBytes(packed, bytes);
        std::string why;
        EXPECT_EQ(PackedWeightsFile::open(packed, nullptr, &why) != nullptr, c.mapped) << why;
        EXPECT_EQ(checkPackedWeights(packed).result == PackedWeightsCheck::Result::Sound, c.mapped);
    }
}

// A layout that could hold a whole model may be the only copy of one: every later version reads
// it, as it is or by converting it from what it holds. (Raising kLayoutVersion without that
// fails here.)
TEST(PackedWeights, EveryLayoutThatHeldAWholeModelIsStillRead)
{
    for (std::uint32_t v = PackedWeightsFile::kOldestStandaloneLayout; v <= PackedWeightsFile::kLayoutVersion; ++v)
        EXPECT_TRUE(PackedWeightsFile::readsLayout(v)) << "layout " << v;
}

// Before writing the packed file the load checks the free space, and without enough it does not
// fill the disk: the weights are repacked into memory and the status gives the figures.
TEST(PackedWeights, NotWrittenWithoutTheSpaceForIt)
{
    const auto original = tinyModel("mha");
    REQUIRE_MODEL(original);
    const auto dir = copyModel("mha");
    const auto packed = dir / "model.orisona-packed";
    LoadOptions options;
    options.loadTokenizer = false;
    options.packedWeights = packed;
    options.freeSpaceMargin = std::uint64_t(1) << 62; // more than any disk has
    const auto model = Model::load(dir, options);
    const std::string status = model->packedWeightsStatus();
    EXPECT_TRUE(status.starts_with("not written: not enough free disk space for model.orisona-packed: it needs "))
        << status;
    EXPECT_NE(status.find(" are free in " + dir.string()), std::string::npos) << status;
    EXPECT_FALSE(model->packedWeights().has_value());
    for (const auto& e : std::filesystem::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find("orisona-packed"), std::string::npos) << e.path();
    EXPECT_EQ(promptLogits(model), promptLogits(load(dir, {})));
}

// The full check of a packed file: sound, with its own checksum and the stamp of the file that
// was read. A file that fails it beside model.safetensors is not left behind, even when it
// cannot be written anew (here: not enough free space).
TEST(PackedWeights, AFileThatFailsItsCheckIsNotLeftBehind)
{
    const auto original = tinyModel("gqa");
    REQUIRE_MODEL(original);
    const auto dir = copyModel("gqa");
    const auto packed = dir / "model.orisona-packed";
    const auto written = load(dir, packed)->packedWeights();
    ASSERT_TRUE(written.has_value());
    const PackedWeightsCheck sound = checkPackedWeights(packed);
    ASSERT_EQ(sound.result, PackedWeightsCheck::Result::Sound) << sound.reason;
    EXPECT_EQ(sound.checksum, written->checksum);
    const auto stamp = packedFileStampOf(packed);
    ASSERT_TRUE(stamp.has_value());
    EXPECT_EQ((PackedFileStamp { sound.device, sound.inode, sound.size, sound.modified }), *stamp);
    EXPECT_EQ((PackedFileStamp { written->device, written->inode, written->size, written->modified }), *stamp);

    std::string bytes = bytesOf(packed);
    bytes[4096 + 10] ^= 0x10; // inside the first weight's data
    writeBytes(packed, bytes);
    std::filesystem::last_write_time(packed, stamp->modified);
    EXPECT_EQ(checkPackedWeights(packed).result, PackedWeightsCheck::Result::Damaged);

    LoadOptions options;
    options.loadTokenizer = false;
    options.packedWeights = packed;
    options.verifyPackedWeights = true;
    options.freeSpaceMargin = std::uint64_t(1) << 62;
    const auto model = Model::load(dir, options);
    EXPECT_FALSE(model->packedWeights().has_value());
    EXPECT_FALSE(std::filesystem::exists(packed)) << model->packedWeightsStatus();
    EXPECT_EQ(promptLogits(model), promptLogits(load(original, {})));
}

// One mapping of /proc/self/smaps: its range, the file it maps, its resident and anonymous KiB.
struct Mapping {
    std::uintptr_t begin = 0, end = 0;
    std::string path;
    long rssKiB = 0, anonymousKiB = 0;
};

std::vector<Mapping> mappings()
{
    std::vector<Mapping> out;
    std::ifstream in("/proc/self/smaps");
    std::string line;
    while (std::getline(in, line)) {
        unsigned long long from = 0, to = 0;
        char dash = 0;
        if (std::sscanf(line.c_str(), "%llx%c%llx", &from, &dash, &to) == 3 && dash == '-') {
            Mapping m;
            m.begin = std::uintptr_t(from);
            m.end = std::uintptr_t(to);
            // "from-to perms offset dev inode path": the path is the sixth field, if any.
            std::istringstream fields(line);
            std::string skip;
            for (int i = 0; i < 5; ++i)
                fields >> skip;
            std::getline(fields >> std::ws, m.path);
            out.push_back(m);
            continue;
        }
        if (out.empty())
            continue;
        long kib = 0;
        if (std::sscanf(line.c_str(), "Rss: %ld kB", &kib) == 1)
            out.back().rssKiB = kib;
        else if (std::sscanf(line.c_str(), "Anonymous: %ld kB", &kib) == 1)
            out.back().anonymousKiB = kib;
    }
    return out;
}

// Calls fn(first byte, bytes) for every quantized matrix of the model.
template <class Fn> void forEachMatrix(const Model& model, Fn&& fn)
{
    const auto& impl = model.impl();
    auto visit = [&](const Linear& m) {
        if (m.quantized())
            fn(m.quantizedMatrix().tileGroup(0, 0), m.quantizedMatrix().storageBytes());
    };
    visit(impl.embedding);
    if (impl.lmHead)
        visit(*impl.lmHead);
    for (const auto& layer : impl.layers)
        for (const Linear* m : { &layer.q, &layer.k, &layer.v, &layer.o, &layer.gate, &layer.up, &layer.down })
            visit(*m);
}

// The weights after the first load are the packed file's pages, which the kernel can drop and
// read again, not anonymous memory, which without swap it can never reclaim; as after any later
// load. A load without the file, the oracle's other side, holds them in anonymous memory.
TEST(PackedWeights, WeightsAreFileBackedFromTheFirstLoad)
{
    const auto original = tinyModel("gqa");
    REQUIRE_MODEL(original);
    const auto dir = copyModel("gqa");
    const auto packed = dir / "model.orisona-packed";

    struct Residency {
        std::uint64_t weightBytes = 0;
        std::uint64_t inPackedFile = 0; // bytes of weights inside a mapping of the packed file
        long mappingRssKiB = 0, mappingAnonymousKiB = 0; // of the mappings that hold weights
    };
    auto residency = [&](const Model& model) {
        model.touchWeights();
        const std::vector<Mapping> maps = mappings();
        Residency r;
        std::vector<const Mapping*> holding;
        forEachMatrix(model, [&](const std::uint8_t* first, std::size_t bytes) {
            r.weightBytes += bytes;
            const auto at = reinterpret_cast<std::uintptr_t>(first);
            for (const Mapping& m : maps) {
                if (at < m.begin || at + bytes > m.end)
                    continue;
                if (std::filesystem::exists(packed) && std::filesystem::path(m.path) == std::filesystem::canonical(packed))
                    r.inPackedFile += bytes;
                if (std::find(holding.begin(), holding.end(), &m) == holding.end())
                    holding.push_back(&m);
            }
        });
        for (const Mapping* m : holding) {
            r.mappingRssKiB += m->rssKiB;
            r.mappingAnonymousKiB += m->anonymousKiB;
        }
        return r;
    };

    {
        auto repacked = load(dir, {});
        const Residency r = residency(*repacked);
        EXPECT_EQ(r.inPackedFile, 0u);
        EXPECT_GE(std::uint64_t(r.mappingAnonymousKiB) * 1024, r.weightBytes / 2)
            << "the oracle does not see repacked weights as anonymous memory";
    }
    for (const char* when : { "first load", "later load" }) {
        auto model = load(dir, packed);
        const Residency r = residency(*model);
        EXPECT_GT(r.weightBytes, 0u);
        EXPECT_EQ(r.inPackedFile, r.weightBytes) << when << ": every matrix lies in the packed file's mapping";
        EXPECT_EQ(r.mappingAnonymousKiB, 0) << when;
        EXPECT_GE(std::uint64_t(r.mappingRssKiB) * 1024, r.weightBytes) << when << ": resident as file pages";
    }
}

} // namespace
} // namespace orisona
