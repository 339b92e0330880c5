#pragma once
// Helpers shared by the text commands of orisona-llm (tokenize, detokenize, template).
#include <filesystem>
#include <string>
#include <string_view>

namespace orisona::cli {

// A model folder or a file inside one: returns the folder's `fileName`, or `path` itself when
// it names a file. Throws std::runtime_error when it does not exist.
std::filesystem::path modelFile(const std::filesystem::path& path, std::string_view fileName);

// Where the commands keep the model's weights in the kernels' layout unless told otherwise:
// beside model.safetensors, so that it goes when the folder goes.
std::filesystem::path defaultPackedWeights(const std::filesystem::path& modelDir);

// The whole of a file ("-" reads standard input). Throws std::runtime_error.
std::string readAll(const std::string& path);

} // namespace orisona::cli
