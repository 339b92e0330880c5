#pragma once
// A test-only view into the local model's container: what it did with its last request and
// with the system prompt it keeps ready. Tests and benchmarks read it; the app does not.
#include "chat/localmodel.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct ContainerStatistics {
    std::vector<std::int32_t> prompt; // the last request's token ids
    std::vector<std::int32_t> heldBefore; // what the cache held when that request started
    std::vector<std::int32_t> sampled; // the ids that request sampled
    int reusedTokens = 0; // prompt tokens taken from the cache
    int computedTokens = 0; // prompt tokens run through the layers
    std::int64_t totalComputedTokens = 0; // every token run through the layers so far
    // Lookup decoding in the last request: passes after the prompt's, drafted tokens checked,
    // and of those the ones taken (the rest went through the layers and were dropped).
    int passes = 0;
    int draftedTokens = 0;
    int acceptedTokens = 0;
    // The system prompt's prefix: its length, its cache file, whether it is held (loaded or
    // computed), came from its file, and why a file was not used or written.
    int prefixTokens = 0;
    std::filesystem::path prefixFile;
    bool prefixReady = false;
    bool prefixFromFile = false;
    int prefixComputedTokens = 0;
    int prefetchedTokens = 0; // tokens drafts ran through the layers, in total
    std::string prefixNote;
};

// The statistics of a container LocalModel::loader() made; empty for any other container.
ContainerStatistics localContainerStatistics(const ModelContainer& container);
