#include "sharedcache.h"

#include "manifest.h"

#include <simdjson.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace orisona::hub {

fs::path sharedRepoDirectory(const fs::path& cache, const std::string& repo)
{
    const std::size_t slash = repo.find('/');
    return cache / ("models--" + repo.substr(0, slash) + "--" + repo.substr(slash + 1));
}

// The shared cache's copy of one file at `commit`, when it is there (through its links) as a
// regular file: an absolute path.
std::optional<fs::path> sharedFile(const HubOptions& options, const std::string& repo, const std::string& commit,
    const std::string& name)
{
    if (options.sharedCache.empty())
        return std::nullopt;
    std::error_code ec;
    const fs::path p = fs::absolute(sharedRepoDirectory(options.sharedCache, repo) / "snapshots" / commit / name, ec);
    if (ec || !fs::is_regular_file(fs::status(p, ec)) || ec)
        return std::nullopt;
    return p;
}

} // namespace orisona::hub

namespace orisona {
namespace {

using namespace hub;

// Whether a safetensors file is as long as its own header says (8 + header + the end of the
// last tensor): how a copy is trusted without the hub's listing. Reads at most the header.
bool safetensorsSizeMatches(const fs::path& path, std::uint64_t size)
{
    constexpr std::uint64_t kMaxHeader = 100ull << 20;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    unsigned char prefix[8];
    std::uint64_t n = 0;
    bool ok = std::fread(prefix, 1, 8, f) == 8;
    for (int i = 7; ok && i >= 0; --i)
        n = (n << 8) | prefix[i];
    ok = ok && n > 0 && n <= kMaxHeader && n <= size - 8;
    std::string header;
    if (ok) {
        header.resize(std::size_t(n));
        ok = std::fread(header.data(), 1, header.size(), f) == header.size();
    }
    std::fclose(f);
    if (!ok)
        return false;
    simdjson::dom::parser parser;
    simdjson::dom::object tensors;
    if (parser.parse(header).get(tensors))
        return false;
    std::uint64_t end = 0;
    for (auto field : tensors) {
        if (field.key == "__metadata__")
            continue;
        simdjson::dom::array offsets;
        std::uint64_t b = 0, e = 0;
        if (field.value["data_offsets"].get(offsets) || offsets.size() != 2 || offsets.at(0).get(b)
            || offsets.at(1).get(e) || b > e)
            return false;
        end = std::max(end, e);
    }
    return end <= size && size - 8 - n == end;
}

} // namespace

std::optional<HubSnapshot> HubClient::linkSharedCopy(
    const std::string& repo, const std::string& revision, std::stop_token cancel) const
{
    if (m_options.sharedCache.empty())
        return std::nullopt;
    const fs::path shared = sharedRepoDirectory(m_options.sharedCache, repo);
    std::error_code ec;
    // The commit: the revision itself when it is one, else what refs/<revision> names.
    std::string commit = lower(revision);
    if (!isHex(commit, 40)) {
        if (revision.empty() || revision.size() > 128 || revision.find("..") != std::string::npos
            || revision.front() == '/')
            return std::nullopt;
        std::FILE* f = std::fopen((shared / "refs" / revision).c_str(), "rb");
        if (!f)
            return std::nullopt;
        char text[64] = {};
        const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
        std::fclose(f);
        commit.assign(text, n);
        while (!commit.empty() && (commit.back() == '\n' || commit.back() == '\r' || commit.back() == ' '))
            commit.pop_back();
        if (!isHex(commit, 40))
            return std::nullopt;
    }
    const fs::path snapshot = shared / "snapshots" / commit;
    if (!fs::is_directory(snapshot, ec))
        return std::nullopt;

    // Every model file of the snapshot, bounded like a listing; each must lead to a regular file,
    // and each safetensors file must be as long as its header says.
    std::vector<ManifestEntry> entries;
    std::uint64_t total = 0;
    bool config = false, weights = false;
    for (fs::recursive_directory_iterator it(snapshot, ec), end; !ec && it != end; it.increment(ec)) {
        throwIfCancelled(cancel);
        if (it->is_directory(ec))
            continue;
        // Lexically: the entries are links, which fs::relative would resolve into blobs/.
        const std::string name = it->path().lexically_relative(snapshot).generic_string();
        if (!isModelFile(name))
            continue;
        try {
            checkFileName(name);
        } catch (const HubError&) {
            return std::nullopt;
        }
        const fs::path path = fs::absolute(it->path(), ec);
        const std::uint64_t size = fs::file_size(path, ec);
        if (ec || !fs::is_regular_file(fs::status(path, ec)) || entries.size() >= m_options.maxFiles
            || size > m_options.maxTotalBytes - total)
            return std::nullopt;
        if (name.ends_with(".safetensors")) {
            if (!safetensorsSizeMatches(path, size))
                return std::nullopt;
            weights = true;
        }
        config = config || name == "config.json";
        total += size;
        entries.push_back({ name, size, {}, mtimeOf(path), path.string(), {} });
    }
    if (ec || !config || !weights)
        return std::nullopt;

    const fs::path repoDir = repoDirectory(repo);
    const fs::path snapshotDir = repoDir / commit;
    fs::create_directories(snapshotDir, ec);
    if (ec || fs::is_symlink(fs::symlink_status(repoDir)) || fs::is_symlink(fs::symlink_status(snapshotDir)))
        return std::nullopt;
    RepoLock lock(repoDir, cancel);
    for (auto& e : entries) {
        const fs::path target = snapshotDir / e.name;
        // What an incomplete copy of ours left here goes; so does a link of an earlier run.
        if (fs::is_directory(fs::symlink_status(target, ec)))
            return std::nullopt;
        fs::remove(target, ec);
        fs::remove(target.string() + kPartialSuffix, ec);
        checkNoLinks(snapshotDir, e.name);
        fs::create_directories(target.parent_path(), ec);
        fs::create_symlink(e.link, target, ec);
        if (ec)
            throw HubError(Kind::Disk, "cannot link " + target.string() + " to " + e.link + ": " + ec.message());
        e.mtime = mtimeOf(target);
    }
    Manifest manifest;
    manifest.repo = repo;
    manifest.commit = commit;
    manifest.complete = true;
    manifest.completedAt = std::int64_t(std::time(nullptr));
    manifest.files = entries;
    writeManifest(repoDir / (commit + kManifestSuffix), manifest);
    return HubSnapshot { snapshotDir, commit, true, {}, 0,
        identityOf(repoDir.filename().string(), manifest) };
}

} // namespace orisona
