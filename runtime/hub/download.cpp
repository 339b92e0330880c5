// Downloading the model files of a listed commit: what the manifest vouches for is trusted,
// what the shared cache holds is linked, the rest is fetched (resumed with Range), verified
// and renamed into place, each file recorded in the manifest as it is done.
#include "orisona/hub.h"

#include "manifest.h"
#include "sharedcache.h"
#include "transfer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

namespace orisona {
namespace {

using namespace hub;
using Clock = std::chrono::steady_clock;

// Reports progress at most every 100 ms, and always when the phase or file changes.
class ProgressReporter {
public:
    explicit ProgressReporter(const HubProgressCallback& callback)
        : m_callback(callback)
    {
    }
    HubProgress state;
    void report(bool force = false)
    {
        if (!m_callback)
            return;
        const auto now = Clock::now();
        if (!force && now - m_last < std::chrono::milliseconds(100))
            return;
        m_last = now;
        m_callback(state);
    }
    void phase(HubProgress::Phase p, const std::string& file)
    {
        state.phase = p;
        state.file = file;
        report(true);
    }

private:
    const HubProgressCallback& m_callback;
    Clock::time_point m_last {};
};

// The start of the answer's "Content-Range: bytes <start>-<end>/<total>" when it is well formed
// and agrees with a file of `size` bytes.
std::optional<std::uint64_t> contentRangeStart(const Response& response, std::uint64_t size)
{
    const auto it = response.headers.find("content-range");
    if (it == response.headers.end() || !it->second.starts_with("bytes "))
        return std::nullopt;
    const std::string_view v = std::string_view(it->second).substr(6);
    const std::size_t dash = v.find('-');
    const std::size_t slash = v.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || dash >= slash)
        return std::nullopt;
    const auto s = parseDecimal(v.substr(0, dash));
    const auto e = parseDecimal(v.substr(dash + 1, slash - dash - 1));
    const std::string_view totalText = v.substr(slash + 1);
    const auto t = parseDecimal(totalText);
    if (!s || !e || *s > *e || (totalText != "*" && (!t || *t != size)))
        return std::nullopt;
    return *s;
}

// Headers the hub adds to its first answer for a file: they must agree with the listing.
void checkFileHeaders(const Response& first, const HubFile& file, const std::string& commit)
{
    if (auto it = first.headers.find("x-repo-commit"); it != first.headers.end() && it->second != commit)
        throw HubError(Kind::Protocol,
            "the hub served " + file.name + " from commit " + it->second.substr(0, 64) + " instead of "
                + commit);
    if (auto it = first.headers.find("x-linked-size"); it != first.headers.end()) {
        const auto linked = parseDecimal(it->second);
        if (!linked || *linked != file.size)
            throw HubError(Kind::Protocol,
                "the hub's X-Linked-Size for " + file.name + " (\"" + it->second.substr(0, 40)
                    + "\") does not match the listed size " + std::to_string(file.size));
    }
    if (auto it = first.headers.find("x-linked-etag"); it != first.headers.end() && file.sha256) {
        std::string etag = it->second;
        if (etag.starts_with("W/"))
            etag.erase(0, 2);
        etag.erase(std::remove(etag.begin(), etag.end(), '"'), etag.end());
        if (lower(etag) != *file.sha256)
            throw HubError(Kind::Protocol,
                "the hub's X-Linked-Etag for " + file.name + " does not match the listed SHA-256");
    }
}

// Writes the body of a file's answer into its partial file, which already holds `offset`
// bytes. The first bytes decide: a 206 must continue exactly where the partial file ends, a 200
// starts it over. Never more than the listed size. A refusal sets the request's sinkError.
class PartialFileWriter {
public:
    PartialFileWriter(
        int fd, const fs::path& partial, const HubFile& file, std::uint64_t offset, Request& request)
        : m_fd(fd)
        , m_partial(partial)
        , m_file(file)
        , m_request(request)
        , m_written(offset)
    {
    }

    // Bytes of the file in the partial file so far.
    std::uint64_t written() const { return m_written; }

    bool write(const char* data, std::size_t size, const Response& response)
    {
        if (!m_started) {
            m_started = true;
            if (!begin(response))
                return false;
        }
        if (m_written + size > m_file.size)
            return refuse(Kind::Verification,
                "the hub sent more than the listed " + std::to_string(m_file.size) + " bytes of "
                    + m_file.name);
        std::size_t left = size;
        while (left > 0) {
            const ssize_t n = ::pwrite(m_fd, data + (size - left), left, off_t(m_written));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return refuse(Kind::Disk, "cannot write " + m_partial.string() + ": " + std::strerror(errno));
            left -= std::size_t(n);
            m_written += std::uint64_t(n);
        }
        return true;
    }

private:
    bool begin(const Response& response)
    {
        if (response.status == 200 && m_written > 0) { // the server does not resume: start over
            m_written = 0;
            if (::ftruncate(m_fd, 0) != 0)
                return refuse(Kind::Disk, "cannot truncate " + m_partial.string());
        } else if (response.status == 206) {
            const auto start = contentRangeStart(response, m_file.size);
            if (!start || *start != m_written)
                return refuse(Kind::Protocol,
                    "the hub answered a resumed download of " + m_file.name
                        + " with an unexpected Content-Range");
        } else if (response.status != 200) {
            return refuse(Kind::Protocol, "HTTP " + std::to_string(response.status) + " for " + m_file.name);
        }
        return true;
    }

    bool refuse(Kind kind, std::string message)
    {
        m_request.sinkError = std::move(message);
        m_request.sinkErrorKind = kind;
        return false;
    }

    const int m_fd;
    const fs::path& m_partial;
    const HubFile& m_file;
    Request& m_request;
    std::uint64_t m_written;
    bool m_started = false;
};

// Fetches what is missing of one listed commit into <repo>/<commit>/, recording each verified
// file in the commit's manifest, and removes the copies of older commits once it is complete.
class CommitFetch {
public:
    CommitFetch(const HubOptions& options, const std::string& repo, const std::string& revision,
        const fs::path& repoDir, const HubListing& listing, ProgressReporter& progress,
        std::stop_token cancel)
        : m_options(options)
        , m_repo(repo)
        , m_revision(revision)
        , m_repoDir(repoDir)
        , m_listing(listing)
        , m_progress(progress)
        , m_cancel(cancel)
        , m_snapshotDir(repoDir / listing.commit)
        , m_manifestPath(repoDir / (listing.commit + kManifestSuffix))
        , m_result { m_snapshotDir, listing.commit, false, {}, 0, {} }
    {
    }

    HubSnapshot run()
    {
        const std::vector<HubFile> wanted = wantedFiles();
        std::error_code ec;
        fs::create_directories(m_snapshotDir, ec);
        if (ec || fs::is_symlink(fs::symlink_status(m_repoDir))
            || fs::is_symlink(fs::symlink_status(m_snapshotDir)))
            throw HubError(Kind::Disk,
                "cannot create the model folder " + m_snapshotDir.string()
                    + (ec ? ": " + ec.message() : std::string(" (a symbolic link)")));
        RepoLock lock(m_repoDir, m_cancel);

        if (auto existing = readManifest(m_manifestPath);
            existing && existing->commit == m_listing.commit && existing->repo == m_repo)
            m_manifest = *existing;
        m_manifest.repo = m_repo;
        m_manifest.commit = m_listing.commit;
        m_manifest.complete = false;
        // What the manifest recorded before this run (`m_manifest` itself is rewritten per file).
        m_recorded = m_manifest;
        for (const HubFile& file : wanted) {
            throwIfCancelled(m_cancel);
            takeFile(file);
        }

        m_manifest.files = m_verified;
        m_manifest.complete = true;
        m_manifest.completedAt = std::int64_t(std::time(nullptr));
        writeManifest(m_manifestPath, m_manifest);
        m_result.identity = identityOf(m_repoDir.filename().string(), m_manifest);
        m_progress.state.bytesDone = m_total;
        m_progress.phase(HubProgress::Phase::Done, {});
        removeSuperseded();
        return m_result;
    }

private:
    // The model files of the listing, within the limits on their number and total size.
    std::vector<HubFile> wantedFiles()
    {
        std::vector<HubFile> wanted;
        for (auto& f : m_listing.files) {
            if (!HubClient::isModelFile(f.name))
                continue;
            checkFileName(f.name);
            if (wanted.size() >= m_options.maxFiles)
                throw HubError(Kind::Protocol,
                    m_repo + " lists more than " + std::to_string(m_options.maxFiles)
                        + " model files (the limit)");
            if (f.size > m_options.maxTotalBytes || m_total + f.size > m_options.maxTotalBytes)
                throw HubError(Kind::Protocol,
                    m_repo + " lists more than " + describeBytes(m_options.maxTotalBytes)
                        + " of model files (the limit)");
            m_total += f.size;
            wanted.push_back(f);
        }
        if (wanted.empty())
            throw HubError(Kind::Protocol,
                m_repo + " at " + m_revision + " lists no model files (*.json, *.safetensors)");
        m_progress.state.bytesTotal = m_total;
        return wanted;
    }

    // Puts one listed file in place, verified: trusted from the manifest, found in place,
    // linked from the shared cache, or fetched.
    void takeFile(const HubFile& file)
    {
        const fs::path target = m_snapshotDir / file.name;
        const fs::path partial = target.string() + kPartialSuffix;
        const std::uint64_t doneBefore = m_progress.state.bytesDone;
        std::error_code ec;

        // Trusted: recorded as verified, same size and modification time, same expected hash
        // (a shared-cache file trusted by size offline has none yet: it is hashed now).
        const ManifestEntry* known = m_recorded.find(file.name);
        const bool sameListing = known && known->size == file.size
            && (!file.sha256 || *file.sha256 == known->sha256) && (!known->sha256.empty() || known->link.empty());
        std::optional<ManifestEntry> trusted;
        if (sameListing && known->replacedBy) {
            // A replacement whose size or time changed is read in full by its maker's checker:
            // still the recorded file, it is trusted with its new time; one that failed its
            // check is gone; one that cannot be checked stays where it is, untrusted (the file
            // is taken again below and its replacement made anew).
            ManifestEntry entry = *known;
            const ReplacementState state = reconcileReplacement(m_options, m_snapshotDir, entry, m_cancel);
            if (state == ReplacementState::Intact || state == ReplacementState::Renewed)
                trusted = entry;
        } else if (sameListing && fileIntact(m_snapshotDir, *known)) {
            trusted = *known;
        }
        if (trusted) {
            // What a replacement stands in for is not kept beside it (a removal that an
            // interrupted run did not get to).
            if (trusted->replacedBy && !fs::is_directory(fs::symlink_status(target, ec)))
                fs::remove(target, ec);
            m_verified.push_back(*trusted);
            m_progress.state.bytesDone += file.size;
            m_progress.report();
            return;
        }
        // Our own link to the shared cache that no longer vouches for the file: the link goes
        // (never what it names), and the file is taken again below.
        if (known && !known->link.empty() && fs::is_symlink(fs::symlink_status(target, ec))
            && fs::read_symlink(target, ec) == fs::path(known->link))
            fs::remove(target, ec);
        checkNoLinks(m_snapshotDir, file.name);

        // A file already in place (a copy made by hand, or a manifest lost): verify it.
        if (fs::is_regular_file(fs::symlink_status(target, ec))) {
            if (auto hash = verify(file, target)) {
                m_verified.push_back({ file.name, file.size, *hash, mtimeOf(target), {}, {} });
                m_progress.state.bytesDone = doneBefore + file.size;
                return;
            }
            fs::remove(target, ec);
        }
        if (!file.name.empty() && file.name.find('/') != std::string::npos)
            fs::create_directories(target.parent_path(), ec);

        if (linkShared(file, target, partial)) {
            m_progress.state.bytesDone = doneBefore + file.size;
            record();
            return;
        }

        const std::string hash = fetch(file, partial, doneBefore);
        fs::rename(partial, target, ec);
        if (ec)
            throw HubError(Kind::Disk, "cannot move " + partial.string() + " into place: " + ec.message());
        m_verified.push_back({ file.name, file.size, hash, mtimeOf(target), {}, {} });
        m_progress.state.bytesDone = doneBefore + file.size;
        // Record each file as it is verified, so an interrupted run does not hash it again.
        record();
    }

    // The SHA-256 of the file at `path` when it has the listed size and hash.
    std::optional<std::string> verify(const HubFile& file, const fs::path& path)
    {
        std::error_code sizeError;
        const auto size = fs::file_size(path, sizeError);
        if (sizeError || size != file.size)
            return std::nullopt;
        m_progress.phase(HubProgress::Phase::Verifying, file.name);
        const std::string hash = sha256File(path, m_cancel, {});
        if (file.sha256 && hash != *file.sha256)
            return std::nullopt;
        return hash;
    }

    // When the shared cache holds this file of this commit: verified like a download, then
    // linked, so the bytes stay where they are.
    bool linkShared(const HubFile& file, const fs::path& target, const fs::path& partial)
    {
        std::error_code ec;
        const auto shared = sharedFile(m_options, m_repo, m_listing.commit, file.name);
        if (!shared || fs::file_size(*shared, ec) != file.size || ec)
            return false;
        m_progress.phase(HubProgress::Phase::Verifying, file.name);
        const std::string hash = sha256File(fs::canonical(*shared, ec), m_cancel, {});
        if (file.sha256 && hash != *file.sha256)
            return false;
        fs::remove(partial, ec);
        fs::create_symlink(*shared, target, ec);
        if (ec)
            throw HubError(Kind::Disk,
                "cannot link " + target.string() + " to " + shared->string() + ": " + ec.message());
        m_verified.push_back({ file.name, file.size, hash, mtimeOf(target), shared->string(), {} });
        return true;
    }

    // Downloads `file` into its partial file, resuming what is there, and verifies it; three
    // tries. Returns its SHA-256.
    std::string fetch(const HubFile& file, const fs::path& partial, std::uint64_t doneBefore)
    {
        const std::string url = m_options.endpoint + "/" + m_repo + "/resolve/" + m_listing.commit + "/"
            + encodePath(file.name);
        std::error_code ec;
        std::optional<std::string> hash;
        for (int round = 0; round < 3 && !hash; ++round) {
            std::uint64_t offset = 0;
            if (fs::is_regular_file(fs::symlink_status(partial, ec)))
                offset = fs::file_size(partial, ec);
            if (ec || offset > file.size) {
                fs::remove(partial, ec);
                offset = 0;
            }
            if (offset < file.size)
                transfer(file, url, partial, offset, doneBefore);
            hash = verify(file, partial);
            if (!hash) {
                // Wrong size or bytes: the partial file cannot be resumed; fetch it again.
                fs::remove(partial, ec);
                if (round == 2)
                    throw HubError(Kind::Verification,
                        file.name
                            + " failed verification three times (size or SHA-256 "
                              "does not match the listing)");
            }
        }
        return *hash;
    }

    // One GET of what the partial file lacks after its first `offset` bytes, written into it
    // and synced to disk.
    void transfer(const HubFile& file, const std::string& url, const fs::path& partial, std::uint64_t offset,
        std::uint64_t doneBefore)
    {
        std::error_code ec;
        const std::uint64_t need = file.size - offset + m_options.freeSpaceMargin;
        const auto space = fs::space(m_snapshotDir, ec);
        if (!ec && space.available < need)
            throw HubError(Kind::Disk,
                "not enough free disk space for " + file.name + ": it needs " + describeBytes(need) + " and "
                    + describeBytes(space.available) + " are free in " + m_snapshotDir.string());
        m_progress.phase(HubProgress::Phase::Downloading, file.name);
        m_progress.state.bytesDone = doneBefore + offset;
        const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0)
            throw HubError(Kind::Disk, "cannot write " + partial.string() + ": " + std::strerror(errno));
        Request request(m_options, m_cancel);
        PartialFileWriter writer(fd, partial, file, offset, request);
        request.onBytes = [&](std::uint64_t) {
            m_progress.state.bytesDone = doneBefore + writer.written();
            m_progress.report();
        };
        const Request::Sink sink = [&](const char* data, std::size_t size, const Response& response) {
            return writer.write(data, size, response);
        };
        std::vector<std::string> headers { "Accept-Encoding: identity" };
        if (offset > 0)
            headers.push_back("Range: bytes=" + std::to_string(offset) + "-");
        Response first;
        Response response;
        try {
            response
                = getFollowing(m_options, m_options.endpoint, url, headers, m_cancel, request, sink, &first);
        } catch (const HubError& e) {
            ::close(fd);
            if (e.kind() == Kind::Cancelled)
                throw;
            throw HubError(e.kind(), "downloading " + file.name + ": " + e.what());
        } catch (...) {
            ::close(fd);
            throw;
        }
        const bool synced = ::fsync(fd) == 0;
        ::close(fd);
        m_result.downloadedBytes += writer.written() - std::min(writer.written(), offset);
        checkFileHeaders(first, file, m_listing.commit);
        if (response.status == 416) {
            // The partial file is complete or stale: verified by the caller, or started over.
        } else if (response.status != 200 && response.status != 206) {
            throw HubError(Kind::Http, httpError(response.status, file.name, url, response.errorBody));
        }
        if (!synced)
            throw HubError(Kind::Disk, "cannot write " + partial.string() + " to disk");
    }

    void record()
    {
        m_manifest.files = m_verified;
        writeManifest(m_manifestPath, m_manifest);
    }

    // Older copies of this repository are superseded: remove them (their packed weights file
    // is rewritten by the next load).
    void removeSuperseded()
    {
        std::error_code ec;
        std::vector<fs::path> superseded;
        for (fs::directory_iterator it(m_repoDir, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            std::string commit = name;
            if (name.ends_with(kManifestSuffix))
                commit = name.substr(0, name.size() - std::strlen(kManifestSuffix));
            if (isHex(commit, 40) && commit != m_listing.commit)
                superseded.push_back(it->path());
        }
        for (const auto& path : superseded)
            fs::remove_all(path, ec);
    }

    const HubOptions& m_options;
    const std::string& m_repo;
    const std::string& m_revision;
    const fs::path& m_repoDir;
    const HubListing& m_listing;
    ProgressReporter& m_progress;
    std::stop_token m_cancel;
    const fs::path m_snapshotDir;
    const fs::path m_manifestPath;
    std::uint64_t m_total = 0;
    Manifest m_manifest;
    Manifest m_recorded;
    std::vector<ManifestEntry> m_verified;
    HubSnapshot m_result;
};

} // namespace

HubSnapshot HubClient::download(const std::string& repo, const std::string& revision,
    const HubProgressCallback& progressCallback, std::stop_token cancel) const
{
    const fs::path repoDir = repoDirectory(repo);
    ProgressReporter progress(progressCallback);
    progress.phase(HubProgress::Phase::Listing, {});

    // A complete copy without the hub: ours, else the shared cache's (linked into our folder).
    auto fromDisk = [&](const std::string& reason) -> std::optional<HubSnapshot> {
        std::optional<HubSnapshot> copy = localSnapshot(repo, cancel);
        if (!copy)
            copy = linkSharedCopy(repo, revision, cancel);
        if (copy) {
            copy->offline = true;
            copy->offlineReason = reason;
            progress.phase(HubProgress::Phase::Done, {});
        }
        return copy;
    };
    if (m_options.offline) {
        if (auto copy = fromDisk("offline mode (HF_HUB_OFFLINE): the hub is not contacted"))
            return *copy;
        throw HubError(Kind::Network,
            "offline mode (HF_HUB_OFFLINE) and no complete copy of " + repo + " in "
                + m_options.modelsDir.string()
                + (m_options.sharedCache.empty() ? std::string() : " or " + m_options.sharedCache.string()));
    }

    HubListing listing;
    try {
        listing = list(repo, revision, cancel);
    } catch (const HubError& e) {
        if (e.kind() == Kind::Cancelled)
            throw;
        if (auto copy = fromDisk(e.what()))
            return *copy;
        throw;
    }

    // Fetches what is missing of the listed commit. When that fails, a complete copy of an
    // earlier commit still serves (the network is needed only for what is missing).
    try {
        return CommitFetch(m_options, repo, revision, repoDir, listing, progress, cancel).run();
    } catch (const HubError& e) {
        if (e.kind() == Kind::Cancelled)
            throw;
        // A folder that cannot be written (read-only, its lock file cannot be made) still
        // serves a complete copy of the listed commit itself: nothing of it is to be fetched.
        if (auto local = localSnapshot(repo, cancel);
            local && (local->commit != listing.commit || e.kind() == Kind::Disk)) {
            local->offline = true;
            local->offlineReason = local->commit == listing.commit
                ? std::string("the models folder cannot be written: ") + e.what()
                : std::string("commit ") + listing.commit + " could not be fetched: " + e.what();
            progress.phase(HubProgress::Phase::Done, {});
            return *local;
        }
        throw;
    }
}

} // namespace orisona
