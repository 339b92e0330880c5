/*
 * Keeps the JSON record by which a downloaded copy is recognised, and decides whether the files on
 * disk still match it. Reading yields either a fully checked Manifest or nothing, and fileIntact
 * then compares each entry with the file system by type, size and time. replaceFile and
 * discardReplacement change a copy: both take the RepoLock before reading the manifest and hold it
 * until they have written it back. reconcileReplacement changes only the entry it is given, so its
 * caller has to store the result.
 */
#include "manifest.h"

#include "io/checkedfile.h"

#include <simdjson.h>

#include <algorithm>

namespace orisona::hub {

std::optional<Manifest> readManifest(const fs::path& path)
{
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    // The size is tested before loading, so an oversized file is never read into memory; a missing
    // file sets `ec` and ends here too.
    if (ec || size > kMaxManifestBytes)
        return std::nullopt;
    simdjson::padded_string text;
    if (simdjson::padded_string::load(path.string()).get(text))
        return std::nullopt;
    simdjson::dom::parser parser;
    simdjson::dom::element doc;
    if (parser.parse(text).get(doc))
        return std::nullopt;
    Manifest m;
    std::string_view s;
    if (doc["repo"].get(s))
        return std::nullopt;
    m.repo = s;
    // `s` is reused for each string, so every value has to be copied out before the next get().
    if (doc["commit"].get(s) || !isHex(s, 40))
        return std::nullopt;
    m.commit = s;
    bool complete = false;
    if (doc["complete"].get(complete))
        return std::nullopt;
    m.complete = complete;
    std::int64_t completedAt = 0;
    // This field is optional: without it the time stays 0, and localSnapshot prefers any copy with
    // a later one.
    if (!doc["completedAt"].get(completedAt))
        m.completedAt = completedAt;
    simdjson::dom::array files;
    if (doc["files"].get(files))
        return std::nullopt;
    for (simdjson::dom::element f : files) {
        ManifestEntry e;
        std::uint64_t size = 0;
        std::int64_t mtime = 0;
        if (f["name"].get(s))
            return std::nullopt;
        e.name = s;
        // All three fields must be present, though the hash may be an empty string. The tests run
        // from left to right, so `s` holds the hash afterwards.
        if (f["size"].get(size) || f["mtime"].get(mtime) || f["sha256"].get(s))
            return std::nullopt;
        e.size = size;
        e.mtime = mtime;
        e.sha256 = s;
        // A missing link means an ordinary file. A link that is present must be an absolute path,
        // so an empty or relative one rejects the whole manifest.
        if (!f["link"].get(s)) {
            if (s.empty() || s.front() != '/')
                return std::nullopt;
            e.link = s;
        }
        simdjson::dom::object replaced;
        if (!f["replacedBy"].get(replaced)) {
            Replacement r;
            std::string_view checksum;
            if (replaced["name"].get(s) || replaced["size"].get(r.size) || replaced["mtime"].get(r.mtime)
                || replaced["checksum"].get(checksum) || checksum.size() > 128)
                return std::nullopt;
            r.name = s;
            r.checksum = checksum;
            e.replacedBy = std::move(r);
        }
        // These names will be joined to the copy's folder, so they obey the same rules as names
        // from the hub. A bad one makes the manifest unusable instead of throwing at the reader.
        try {
            checkFileName(e.name);
            if (e.replacedBy)
                checkFileName(e.replacedBy->name);
        } catch (const HubError&) {
            return std::nullopt;
        }
        m.files.push_back(std::move(e));
    }
    return m;
}

void writeManifest(const fs::path& path, const Manifest& m)
{
    std::string json = "{\"repo\":\"" + jsonEscape(m.repo) + "\",\"commit\":\"" + m.commit
        + "\",\"complete\":" + (m.complete ? "true" : "false") + ",\"completedAt\":" + std::to_string(m.completedAt)
        + ",\"files\":[";
    for (std::size_t i = 0; i < m.files.size(); ++i) {
        const auto& f = m.files[i];
        if (i)
            json += ',';
        // An empty link and an absent replacement are left out altogether, which readManifest
        // takes as "none"; writing an empty link would make it reject the file.
        json += "{\"name\":\"" + jsonEscape(f.name) + "\",\"size\":" + std::to_string(f.size) + ",\"sha256\":\""
            + f.sha256 + "\",\"mtime\":" + std::to_string(f.mtime)
            + (f.link.empty() ? std::string() : ",\"link\":\"" + jsonEscape(f.link) + "\"")
            + (f.replacedBy ? ",\"replacedBy\":{\"name\":\"" + jsonEscape(f.replacedBy->name)
                        + "\",\"size\":" + std::to_string(f.replacedBy->size) + ",\"checksum\":\""
                        + jsonEscape(f.replacedBy->checksum) + "\",\"mtime\":" + std::to_string(f.replacedBy->mtime)
                        + "}"
                            : std::string())
            + "}";
    }
    json += "]}\n";
    try {
        // Nothing counts as written until commit() succeeds. Errors from the writer become
        // HubError(Disk), the type that callers such as intactOnceChecked handle.
        io::CheckedFileWriter file(path);
        file.write(json.data(), json.size());
        file.commit();
    } catch (const std::runtime_error& e) {
        throw HubError(Kind::Disk, e.what());
    }
}

std::string identityOf(const std::string& repoFolder, const Manifest& m)
{
    std::string identity = repoFolder + "@" + m.commit;
    if (m.files.empty())
        return identity;
    std::vector<std::string> lines;
    // Times, links and replacements are left out, so replacing a file or renewing its time keeps
    // the identity. A 512-byte config.json contributes "config.json 512 " followed by its hash.
    for (const ManifestEntry& f : m.files)
        lines.push_back(f.name + ' ' + std::to_string(f.size) + ' ' + f.sha256);
    // Sorting makes the identity independent of the order of entries in the manifest. The lines
    // are then joined by newlines with none at the end, so changing this format changes every
    // identity.
    std::sort(lines.begin(), lines.end());
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i)
        joined += (i ? "\n" : "") + lines[i];
    return identity + " files:" + sha256Hex(joined);
}

bool fileIntact(const fs::path& dir, const ManifestEntry& f)
{
    std::error_code ec;
    if (f.replacedBy) {
        // Its replacement stands in for it: our own regular file, as recorded.
        const fs::path r = dir / f.replacedBy->name;
        // symlink_status does not follow links, so a link under the replacement's name fails.
        // file_size resets `ec`, and the test after it covers a file that vanished in between.
        return fs::is_regular_file(fs::symlink_status(r, ec)) && fs::file_size(r, ec) == f.replacedBy->size && !ec
            && mtimeOf(r) == f.replacedBy->mtime;
    }
    const fs::path p = dir / f.name;
    const auto status = fs::symlink_status(p, ec);
    if (ec)
        return false;
    // An ordinary entry must not have turned into a link. A linked entry must still be a link with
    // exactly the recorded target, and that target must be a regular file.
    if (f.link.empty()) {
        if (!fs::is_regular_file(status))
            return false;
    } else if (!fs::is_symlink(status) || fs::read_symlink(p, ec) != fs::path(f.link) || ec
        || !fs::is_regular_file(fs::status(p, ec))) {
        return false;
    }
    // For a link, both calls follow it, so a change to the file in the shared cache is noticed
    // here.
    return fs::file_size(p, ec) == f.size && !ec && mtimeOf(p) == f.mtime;
}

// Every file the manifest records is intact.
bool intact(const fs::path& dir, const Manifest& m)
{
    return std::all_of(m.files.begin(), m.files.end(), [&](const ManifestEntry& f) { return fileIntact(dir, f); });
}

ReplacementState reconcileReplacement(
    const HubOptions& options, const fs::path& dir, ManifestEntry& entry, std::stop_token cancel)
{
    // The caller must have made sure that the entry has a replacement, as it is dereferenced
    // without a test.
    Replacement& r = *entry.replacedBy;
    const fs::path path = dir / r.name;
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(path, ec)))
        return ReplacementState::Gone;
    if (fileIntact(dir, entry))
        return ReplacementState::Intact;
    // Without a checker nothing can be proved about the changed file, so it is neither trusted nor
    // deleted.
    if (!options.checkReplacement)
        return ReplacementState::Kept;
    const ReplacementCheck check = options.checkReplacement(path, cancel);
    // Comes before the verdict is used, so a check that was cut short can never lead to the file
    // being removed.
    throwIfCancelled(cancel);
    switch (check.verdict) {
    case ReplacementCheck::Verdict::Sound: {
        // The time recorded is that of the descriptor that was read, and only while the name
        // still leads to that file: a file changed since then has another time and is checked
        // again next time.
        const auto now = HubClient::stampOf(path);
        // A sound file with another checksum is not the recorded one. It is kept on disk, but the
        // entry stays unchanged and so does not vouch for it.
        if (check.checksum != r.checksum || !now || !sameFile(*now, check.stamp))
            return ReplacementState::Kept;
        r.size = check.stamp.size;
        r.mtime = mtimeCount(check.stamp.modified);
        return ReplacementState::Renewed;
    }
    case ReplacementCheck::Verdict::Damaged:
        // Only the file goes; the entry still names the replacement, and the returned state tells
        // the caller that it has to act.
        fs::remove(path, ec);
        return ReplacementState::Removed;
    case ReplacementCheck::Verdict::Unknown:
        break;
    }
    return ReplacementState::Kept;
}

} // namespace orisona::hub

namespace orisona {

using namespace hub;

bool HubClient::replaceFile(const std::string& repo, const std::string& commit, const std::string& name,
    const std::string& replacement, const std::string& checksum, const FileStamp& verified,
    std::stop_token cancel) const
{
    checkFileName(name);
    checkFileName(replacement);
    // A malformed commit, equal names or a checksum over 128 bytes returns false, whereas bad file
    // names have already thrown. readManifest has the same checksum limit, so a longer one would
    // make the manifest unreadable.
    if (!isHex(commit, 40) || name == replacement || checksum.size() > 128)
        return false;
    const fs::path repoDir = repoDirectory(repo);
    const fs::path snapshotDir = repoDir / commit;
    const fs::path manifestPath = repoDir / (commit + kManifestSuffix);
    std::error_code ec;
    // Looked at before locking, because RepoLock throws when the repository folder does not exist;
    // an absent copy is an ordinary false.
    if (!fs::is_directory(fs::symlink_status(snapshotDir, ec)))
        return false;
    RepoLock lock(repoDir, cancel);
    // Read under the lock, so the entry found below cannot be changed by another holder before it
    // is written back.
    std::optional<Manifest> manifest = readManifest(manifestPath);
    if (!manifest || !manifest->complete || manifest->repo != repo || manifest->commit != commit)
        return false;
    auto entry = std::find_if(
        manifest->files.begin(), manifest->files.end(), [&](const ManifestEntry& f) { return f.name == name; });
    // Only a file verified against the hub's SHA-256 and still as recorded: a shared-cache file
    // trusted by size waits for the hub to confirm it.
    if (entry == manifest->files.end() || entry->replacedBy || entry->sha256.empty()
        || !fileIntact(snapshotDir, *entry) || manifest->find(replacement))
        return false;
    // What is recorded is the file that was checked: the name must still lead to it.
    const fs::path replacementPath = snapshotDir / replacement;
    const auto now = stampOf(replacementPath);
    if (!fs::is_regular_file(fs::symlink_status(replacementPath, ec)) || !now || !sameFile(*now, verified))
        return false;
    // The entry's own name, size and hash stay as they were, so identityOf gives the same result
    // before and after.
    entry->replacedBy = Replacement { replacement, verified.size, checksum, mtimeCount(verified.modified) };
    entry->link.clear();
    writeManifest(manifestPath, *manifest);
    // Recorded first: a run cut short here leaves a complete copy, and the next download
    // removes the file. A link into the shared cache goes, never the file it names.
    fs::remove(snapshotDir / name, ec);
    // The manifest already names the replacement, so the result is true even if the old file could
    // not be removed.
    return true;
}

// Drops a replacement and marks the copy incomplete so that the original is fetched again. Unlike
// replaceFile it also accepts a copy that is already incomplete, and it does nothing when the name
// has no replacement.
void HubClient::discardReplacement(
    const std::string& repo, const std::string& commit, const std::string& name, std::stop_token cancel) const
{
    checkFileName(name);
    if (!isHex(commit, 40))
        return;
    const fs::path repoDir = repoDirectory(repo);
    const fs::path snapshotDir = repoDir / commit;
    const fs::path manifestPath = repoDir / (commit + kManifestSuffix);
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(snapshotDir, ec)))
        return;
    RepoLock lock(repoDir, cancel);
    std::optional<Manifest> manifest = readManifest(manifestPath);
    if (!manifest || manifest->repo != repo || manifest->commit != commit)
        return;
    for (ManifestEntry& f : manifest->files) {
        if (f.name != name || !f.replacedBy)
            continue;
        const fs::path replacementPath = snapshotDir / f.replacedBy->name;
        // The file goes before the manifest is written. If the run stops in between, the recorded
        // replacement is missing, fileIntact fails and the copy is not offered. A symbolic link by
        // that name is removed itself, not its target.
        if (!fs::is_directory(fs::symlink_status(replacementPath, ec)))
            fs::remove(replacementPath, ec);
        f.replacedBy.reset();
        f.mtime = 0; // the file is not there: fetched again by the next download
        // localSnapshot and replaceFile both pass over an incomplete copy, so it is not used while
        // the original is absent.
        manifest->complete = false;
        writeManifest(manifestPath, *manifest);
        return;
    }
}

} // namespace orisona
