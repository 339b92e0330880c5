#pragma once
// The tiny model folders that ctest writes into the build folder (ORISONA_TINY_MODELS), shared
// by the model tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace orisona::testing_support {

inline std::filesystem::path tinyModel(const std::string& shape)
{
    const char* root = std::getenv("ORISONA_TINY_MODELS");
    return root ? std::filesystem::path(root) / shape : std::filesystem::path();
}

// A copy of a tiny model's published files in `dst` (created). Only those files: other tests
// write their own files into the shared folder (the commands' packed weights) meanwhile.
inline void copyTinyModel(const std::string& shape, const std::filesystem::path& dst)
{
    std::filesystem::create_directories(dst);
    for (const char* name : { "config.json", "model.safetensors", "tokenizer.json", "tokenizer_config.json" })
        std::filesystem::copy_file(tinyModel(shape) / name, dst / name);
}

// Every shape the model maker writes, and a test-name printer for them ("gqa4-g128" -> "gqa4_g128").
#define ORISONA_TINY_SHAPES                                                                                  \
    ::testing::Values("mha", "gqa", "gqa4-g128", "headdim-g64", "int8-untied", "dense-head")

inline std::string shapeTestName(const ::testing::TestParamInfo<std::string>& info)
{
    std::string name = info.param;
    for (char& ch : name)
        if (ch == '-')
            ch = '_';
    return name;
}

} // namespace orisona::testing_support

// A missing tiny model fails the test; only a build that turned the numpy oracle off
// (ORISONA_MODEL_ORACLE=OFF, which ctest passes on) skips it, and says so.
#define REQUIRE_MODEL(dir)                                                                                   \
    if (const char* oracle = std::getenv("ORISONA_MODEL_ORACLE"); oracle && std::string(oracle) == "off")  \
        GTEST_SKIP() << "the build turned the model oracle off (ORISONA_MODEL_ORACLE=OFF)";                   \
    else if ((dir).empty() || !std::filesystem::exists((dir) / "model.safetensors"))                         \
    FAIL() << "tiny model " << (dir) << " missing: run through ctest, with Python and numpy installed"
