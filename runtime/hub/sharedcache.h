#pragma once
// Copies in a Hugging Face cache (HubOptions::sharedCache), used through links instead of a
// download.
#include "hubcommon.h"

namespace orisona::hub {

// The folder of `repo` in a Hugging Face cache: models--<owner>--<name>.
fs::path sharedRepoDirectory(const fs::path& cache, const std::string& repo);

// The shared cache's copy of one file at `commit`, when it is there (through its links) as a
// regular file: an absolute path.
std::optional<fs::path> sharedFile(
    const HubOptions& options, const std::string& repo, const std::string& commit, const std::string& name);

} // namespace orisona::hub
