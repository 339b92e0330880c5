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

#define REQUIRE_MODEL(dir)                                                                                   \
    if ((dir).empty() || !std::filesystem::exists((dir) / "model.safetensors"))                              \
    GTEST_SKIP() << "tiny models not generated (run through ctest)"
