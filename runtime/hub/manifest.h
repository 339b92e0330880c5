#pragma once
// The manifest of one copy, <models>/<owner>--<name>/<commit>.manifest.json: the commit, each
// file's size, SHA-256 and modification time, links into the shared cache and replacements. A
// copy is trusted by its manifest without hashing it again.
#include "hubcommon.h"

#include <vector>

namespace orisona::hub {

// A file of the copy that was verified and then replaced by a form of it made on this machine
// (the packed weights): the entry keeps the verified file's name, size and SHA-256, and the
// replacement is trusted in its place by its own size and modification time.
struct Replacement {
    std::string name;
    std::uint64_t size = 0;
    std::string checksum; // the replacement's own checksum, as its maker states it
    std::int64_t mtime = 0;
};

struct ManifestEntry {
    std::string name;
    std::uint64_t size = 0;
    std::string sha256; // empty for a shared-cache file trusted by size (hashed when next online)
    std::int64_t mtime = 0; // of the file itself (through the link, for a linked file)
    std::string link; // for a file of the shared cache: the absolute path our symbolic link names
    std::optional<Replacement> replacedBy;
};

struct Manifest {
    std::string repo;
    std::string commit;
    bool complete = false;
    std::int64_t completedAt = 0;
    std::vector<ManifestEntry> files;

    const ManifestEntry* find(const std::string& name) const
    {
        for (const auto& f : files)
            if (f.name == name)
                return &f;
        return nullptr;
    }
};

// The manifest at `path`, or nothing when it is missing, too large or not one of ours.
std::optional<Manifest> readManifest(const fs::path& path);
// Replaces the manifest at `path` in one step. Throws HubError(Disk).
void writeManifest(const fs::path& path, const Manifest& m);

// HubSnapshot::identity of the copy `m` records, in the folder <models>/`repoFolder`.
std::string identityOf(const std::string& repoFolder, const Manifest& m);

// The file still has its recorded size and modification time: a regular file, or for a
// shared-cache file our link to the recorded path, leading to a regular file.
bool fileIntact(const fs::path& dir, const ManifestEntry& f);
// Every file the manifest records is intact.
bool intact(const fs::path& dir, const Manifest& m);

// What became of a replacement that the manifest no longer vouches for by size and time.
enum class ReplacementState {
    Intact, // as recorded
    Renewed, // checked in full, still the recorded file: `entry` now has its new size and time
    Kept, // not trusted, and left where it is (it cannot be checked, or it is another sound file)
    Removed, // it failed its check and was removed
    Gone, // there is no regular file by its name
};
// Checks the replacement of `entry` (which has one) with options.checkReplacement when its
// size or time changed. Throws HubError(Cancelled) once stop is requested.
ReplacementState reconcileReplacement(
    const HubOptions& options, const fs::path& dir, ManifestEntry& entry, std::stop_token cancel);

} // namespace orisona::hub
