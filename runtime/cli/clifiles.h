#pragma once
// Helpers shared by the text commands of orisona-llm (tokenize, detokenize, template).
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace orisona {
class LookupCorpus;
class Tokenizer;
} // namespace orisona

namespace orisona::cli {

// A model folder or a file inside one: returns the folder's `fileName`, or `path` itself when
// it names a file. Throws std::runtime_error when it does not exist.
std::filesystem::path modelFile(const std::filesystem::path& path, std::string_view fileName);

// Where the commands keep the model's weights in the kernels' layout unless told otherwise:
// beside model.safetensors, so that it goes when the folder goes.
std::filesystem::path defaultPackedWeights(const std::filesystem::path& modelDir);

// The King James Bible (the app's JSON) tokenized for lookup decoding. `path` empty: the copy in
// the source tree this tool was built from, or none (null) when that is gone. Says on standard
// error how long it took.
std::shared_ptr<const LookupCorpus> kjvCorpus(const Tokenizer& tokenizer, const std::string& path);

// "on" or "off" for `flag`. Throws std::runtime_error for anything else.
bool onOff(std::string_view flag, std::string_view value);

// The whole of a file ("-" reads standard input). Throws std::runtime_error.
std::string readAll(const std::string& path);

} // namespace orisona::cli
