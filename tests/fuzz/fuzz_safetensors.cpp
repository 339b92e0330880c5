// safetensors files: the header length, the JSON header and every tensor's byte range.
#include "fuzzfile.h"
#include "safetensors/safetensors.h"

#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const orisona::fuzz::MemoryFile file(data, size);
    try {
        const auto st = orisona::SafetensorsFile::open(file.path());
        std::size_t total = 0;
        for (const auto& t : st.tensors())
            total += t.data.size(); // every range must lie inside the mapping
        if (total > st.fileSize())
            __builtin_trap();
    } catch (const std::exception&) {
    }
    return 0;
}
