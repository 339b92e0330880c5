#include "clifiles.h"

#include "orisona/lookup.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace orisona::cli {

std::filesystem::path modelFile(const std::filesystem::path& path, std::string_view fileName)
{
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        auto file = path / fileName;
        if (!std::filesystem::exists(file, ec))
            throw std::runtime_error("no " + std::string(fileName) + " in " + path.string());
        return file;
    }
    if (!std::filesystem::exists(path, ec))
        throw std::runtime_error(path.string() + " does not exist");
    return path;
}

std::string readAll(const std::string& path)
{
    if (path == "-") {
        std::ostringstream s;
        s << std::cin.rdbuf();
        return s.str();
    }
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::filesystem::path defaultPackedWeights(const std::filesystem::path& modelDir)
{
    return modelDir / "model.orisona-packed";
}

std::shared_ptr<const LookupCorpus> kjvCorpus(const Tokenizer& tokenizer, const std::string& path)
{
    std::string file = path;
#ifdef ORISONA_KJV_JSON
    if (file.empty() && std::filesystem::exists(ORISONA_KJV_JSON))
        file = ORISONA_KJV_JSON;
#endif
    if (file.empty()) {
        std::fprintf(stderr, "lookup: no King James text (--kjv FILE); drafts come from the request only\n");
        return nullptr;
    }
    auto corpus = LookupCorpus::fromBible(tokenizer, readAll(file));
    std::fprintf(stderr, "lookup: %s, %zu tokens, %.1f MiB, built in %.2f s\n", file.c_str(), corpus->tokenCount(),
        double(corpus->memoryBytes()) / 1048576.0, corpus->buildSeconds());
    return corpus;
}

bool onOff(std::string_view flag, std::string_view value)
{
    if (value == "on")
        return true;
    if (value == "off")
        return false;
    throw std::runtime_error(std::string(flag) + " takes on or off, not '" + std::string(value) + "'");
}

} // namespace orisona::cli
