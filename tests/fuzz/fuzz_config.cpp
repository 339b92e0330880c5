// config.json of a model.
#include "orisona/model.h"

#include <stdexcept>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    try {
        const auto config
            = orisona::ModelConfig::fromJson(std::string_view(reinterpret_cast<const char*>(data), size));
        for (int id : config.eosTokenIds)
            if (id < 0 || id >= config.vocabSize)
                __builtin_trap(); // an accepted config holds only ids inside the vocabulary
    } catch (const std::exception&) {
    }
    return 0;
}
