/*
 * Writes small files into a temporary directory and opens them with SafetensorsFile, checking what
 * it reads back and what it refuses. writeFile() lays out the length word, the header and the
 * data, and entry() builds the JSON of one tensor for the header. A well-formed file is checked
 * for tensors, metadata and the effect of release(), and two tests ask for a tensor and a file
 * that do not exist. A table of malformed files then runs through one parameterized test, where
 * each row damages one aspect of the format and names a fragment of the ModelError it must cause.
 */
#include "safetensors/safetensors.h"

#include "orisona/model.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

namespace orisona {
namespace {

// Nothing here deletes the directory, and writing the same name again in one process replaces the
// earlier file, so tests need distinct names.
std::filesystem::path tempPath(const std::string& name)
{
    // The process id keeps test programs running at the same time from overwriting each other's
    // files.
    const auto dir = std::filesystem::temp_directory_path() / ("orisona-st-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir / name;
}

// A safetensors file: little-endian u64 length, header, data. `declaredLength` overrides the
// length word when the header length itself is the fault.
std::filesystem::path writeFile(const std::string& name, const std::string& header, const std::string& data,
    std::optional<std::uint64_t> declaredLength = std::nullopt)
{
    const auto path = tempPath(name);
    std::ofstream out(path, std::ios::binary);
    // An explicit 0 is not the same as no value: 0 writes a zero length word, while nullopt writes
    // the header's true size.
    std::uint64_t n = declaredLength.value_or(header.size());
    // Shifting out one byte at a time, lowest first, gives the same file whatever the byte order
    // of the machine.
    for (int i = 0; i < 8; ++i)
        out.put(char((n >> (8 * i)) & 0xFF));
    out << header << data;
    // The stream's destructor flushes and closes the file as the function returns, so the caller
    // can open or cut it at once.
    return path;
}

TEST(SafetensorsFile, ReadsUnalignedTensorsAndMetadata)
{
    // Header of 61 bytes: the data starts at byte 69, so nothing is 4-byte aligned.
    std::string header
        = R"({"__metadata__":{"format":"mlx"},"b":{"dtype":"F16","shape":[2],"data_offsets":[0,4]},)"
          R"("a":{"dtype":"U32","shape":[1,2],"data_offsets":[4,12]}})";
    // Bytes 0 to 3 belong to "b" (two F16 values, left zero) and bytes 4 to 11 to "a" (two U32
    // values).
    std::string data(12, '\0');
    // The four bytes of the first word all differ, so a read that is one byte off or in another
    // order cannot compare equal.
    const std::uint32_t words[2] = { 0x87654321u, 0xFFFFFFFFu };
    std::memcpy(data.data() + 4, words, 8);
    auto file = SafetensorsFile::open(writeFile("valid.safetensors", header, data));

    // The "__metadata__" entry is not counted as a tensor: three header keys give two tensors.
    ASSERT_EQ(file.tensors().size(), 2u);
    EXPECT_EQ(file.metadata().at("format"), "mlx");
    const auto& a = file.tensor("a");
    EXPECT_EQ(a.dtype, DType::U32);
    EXPECT_EQ(a.shapeString(), "[1, 2]");
    ASSERT_EQ(a.data.size(), 8u);
    std::uint32_t first = 0;
    // Copied out instead of read through a cast pointer, because the bytes may sit at an address
    // not aligned for a 32-bit load.
    std::memcpy(&first, a.data.data(), 4);
    EXPECT_EQ(first, 0x87654321u);
    // find() answers an unknown name with null, where tensor() throws.
    EXPECT_EQ(file.find("c"), nullptr);
    EXPECT_NE(file.find("b"), nullptr);

    // After release() the tensor can still be looked up by name, but its data is empty.
    file.release();
    EXPECT_TRUE(file.tensor("a").data.empty());
}

TEST(SafetensorsFile, MissingTensorIsNamed)
{
    // The file itself is valid, one U8 over one byte, so the error can only come from the lookup.
    auto file = SafetensorsFile::open(
        writeFile("one.safetensors", R"({"x":{"dtype":"U8","shape":[1],"data_offsets":[0,1]}})", "z"));
    try {
        file.tensor("model.norm.weight");
        // FAIL() records the failure and returns instead of throwing, so the catch below does not
        // swallow it.
        FAIL() << "no exception";
    } catch (const ModelError& e) {
        EXPECT_NE(std::string(e.what()).find("missing tensor 'model.norm.weight'"), std::string::npos)
            << e.what();
    }
}

TEST(SafetensorsFile, MissingFileNamesPath)
{
    try {
        // tempPath() creates the directory but not the file, so it is the file that is missing.
        SafetensorsFile::open(tempPath("absent.safetensors"));
        FAIL() << "no exception";
    } catch (const ModelError& e) {
        EXPECT_NE(std::string(e.what()).find("absent.safetensors"), std::string::npos) << e.what();
    }
}

struct HostileCase {
    const char* name;
    std::string header;
    std::string data;
    // Left empty, the length word tells the header's true size.
    std::optional<std::uint64_t> declaredLength;
    const char* message; // a fragment the error must contain
    // The largest value means the file is not cut; being last with a default, it can be left out
    // of a row.
    std::uintmax_t truncateTo = UINTMAX_MAX;
};

class HostileFile : public testing::TestWithParam<HostileCase> { };

TEST_P(HostileFile, IsRefusedWithItsMessage)
{
    const auto& c = GetParam();
    // The row's name becomes the file's name and also the test's name, so it must be unique and
    // hold only letters, digits and underscores.
    const auto path = writeFile(std::string(c.name) + ".safetensors", c.header, c.data, c.declaredLength);
    // writeFile() always writes the 8-byte length word, so a file shorter than that can only be
    // made by cutting it afterwards.
    if (c.truncateTo != UINTMAX_MAX)
        std::filesystem::resize_file(path, c.truncateTo);
    try {
        SafetensorsFile::open(path);
        FAIL() << "accepted a hostile file";
    } catch (const ModelError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find(c.message), std::string::npos) << what;
        // Whatever the fault, the message must also carry this hint.
        EXPECT_NE(what.find("corrupt file?"), std::string::npos) << what;
    }
}

// Shape and offsets are pasted in as raw JSON, which lets a row pass negative or reversed numbers.
// The result has no outer braces: callers add them, and join two entries with a comma.
std::string entry(const char* name, const char* dtype, const char* shape, const char* offsets)
{
    return std::string("\"") + name + "\":{\"dtype\":\"" + dtype + "\",\"shape\":" + shape
        + ",\"data_offsets\":" + offsets + "}";
}

// Consistent in itself, 4 elements of 2 bytes over 8 bytes, so a row using it fails for the file
// around it.
const std::string kF16 = entry("w", "F16", "[4]", "[0,8]");

// The overflow rows fail at different steps. In "shape_overflow" 2^32 * 2^32 elements is 2^64,
// already too many to count. In "size_overflow" 2^62 elements can be counted, but at 8 bytes each
// they make 2^65, which would wrap to 0 in 64 bits. "header_huge" declares 2^64 - 1 bytes, where
// adding the 8 of the length word would wrap to 7 and seem to fit. In "overlap" both ranges lie
// inside the data and share bytes 4 and 5.
INSTANTIATE_TEST_SUITE_P(Safetensors, HostileFile,
    testing::Values(HostileCase { "empty", "", "", 0, "shorter than the 8-byte header length", 0 },
        HostileCase { "cut_in_length", "", "", 0, "file is 5 bytes", 5 },
        HostileCase { "length_only", "", "", std::nullopt, "cannot hold a JSON object" },
        HostileCase { "header_past_end", "{" + kF16 + "}", std::string(8, 'x'), 4096, "runs past the end" },
        HostileCase { "header_huge", "{}", "", std::uint64_t(-1), "runs past the end" },
        HostileCase { "truncated_data", "{" + kF16 + "}", std::string(5, 'x'), std::nullopt,
            "tensor 'w' has data_offsets [0, 8] beyond the 5-byte data area" },
        HostileCase {
            "not_json", "{\"w\":{\"dtype\":", std::string(8, 'x'), std::nullopt, "header is not valid JSON" },
        HostileCase { "not_object", "[1,2]", "", std::nullopt, "header is not a JSON object" },
        HostileCase { "entry_not_object", "{\"w\":3}", "", std::nullopt, "tensor 'w' is not an object" },
        HostileCase { "no_dtype", "{\"w\":{\"shape\":[1],\"data_offsets\":[0,1]}}", "x", std::nullopt,
            "tensor 'w' has no \"dtype\"" },
        HostileCase { "unknown_dtype", "{" + entry("w", "F8_E9", "[1]", "[0,1]") + "}", "x", std::nullopt,
            "unknown dtype \"F8_E9\"" },
        HostileCase { "negative_dim", "{" + entry("w", "U8", "[-1]", "[0,1]") + "}", "x", std::nullopt,
            "not a non-negative integer" },
        HostileCase { "shape_overflow", "{" + entry("w", "U8", "[4294967296,4294967296]", "[0,1]") + "}", "x",
            std::nullopt, "element count overflows" },
        HostileCase { "size_overflow", "{" + entry("w", "F64", "[4611686018427387904]", "[0,8]") + "}",
            std::string(8, 'x'), std::nullopt, "tensor 'w' holds 8 bytes" },
        HostileCase { "wrong_dtype_size", "{" + entry("w", "F16", "[4]", "[0,6]") + "}", std::string(6, 'x'),
            std::nullopt, "tensor 'w' holds 6 bytes but F16 [4] needs 8" },
        HostileCase { "wrong_shape_size", "{" + entry("w", "U32", "[2,3]", "[0,20]") + "}",
            std::string(20, 'x'), std::nullopt, "needs 24" },
        HostileCase { "begin_after_end", "{" + entry("w", "U8", "[0]", "[6,2]") + "}", std::string(8, 'x'),
            std::nullopt, "with begin after end" },
        HostileCase { "offset_out_of_bounds", "{" + entry("w", "U8", "[4]", "[1000,1004]") + "}",
            std::string(8, 'x'), std::nullopt, "beyond the 8-byte data area" },
        HostileCase { "offsets_missing", "{\"w\":{\"dtype\":\"U8\",\"shape\":[1]}}", "x", std::nullopt,
            "tensor 'w' has no \"data_offsets\" pair" },
        HostileCase { "offsets_negative", "{" + entry("w", "U8", "[1]", "[-1,0]") + "}", "x", std::nullopt,
            "not non-negative integers" },
        HostileCase { "overlap",
            "{" + entry("a", "U8", "[6]", "[0,6]") + "," + entry("b", "U8", "[4]", "[4,8]") + "}",
            std::string(8, 'x'), std::nullopt, "tensor 'b' overlaps the data of tensor 'a'" },
        HostileCase { "duplicate",
            "{" + entry("a", "U8", "[4]", "[0,4]") + "," + entry("a", "U8", "[4]", "[4,8]") + "}",
            std::string(8, 'x'), std::nullopt, "tensor 'a' appears twice" },
        HostileCase { "metadata_not_strings", "{\"__metadata__\":{\"format\":1}}", "", std::nullopt,
            "\"__metadata__\" entry 'format' is not a string" }),
    [](const testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace orisona
