// The packed weights file: its header, entry table and checksum. The source fields are taken
// from the input itself, so that inputs get past the "another model" check.
#include "fuzzfile.h"
#include "llama/packedweights.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    orisona::PackedSource source;
    if (size >= 40) {
        std::memcpy(&source.size, data + 16, 8);
        std::memcpy(&source.modifiedNs, data + 24, 8);
        std::memcpy(&source.fingerprint, data + 32, 8);
    }
    const orisona::fuzz::MemoryFile file(data, size);
    std::string why;
    const auto packed = orisona::PackedWeightsFile::open(file.path(), source, &why);
    if (packed) {
        // An accepted file's entries lie inside it.
        if (packed->fileSize() != size)
            __builtin_trap();
    } else if (why.empty()) {
        __builtin_trap(); // a refusal always says why
    }
    return 0;
}
