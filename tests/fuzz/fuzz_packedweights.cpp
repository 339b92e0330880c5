// The packed weights file: its header, entry table and checksums. The source fields are taken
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
    // With the source, as beside model.safetensors, or without it, as when the packed file is
    // all there is of the weights.
    const bool withSource = size > 0 && (data[size - 1] & 1);
    const auto packed = orisona::PackedWeightsFile::open(file.path(), withSource ? &source : nullptr, &why);
    if (packed) {
        // An accepted file's entries lie inside it, and the full check reads them all.
        if (packed->fileSize() != size)
            __builtin_trap();
        std::string full;
        if (!packed->verifyAll(&full) && full.empty())
            __builtin_trap();
    } else if (why.empty()) {
        __builtin_trap(); // a refusal always says why
    }
    return 0;
}
