#include "clifiles.h"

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

} // namespace orisona::cli
