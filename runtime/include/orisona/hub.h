#pragma once
// A client of the model hub: lists a repository at a revision, downloads the files a model needs
// (*.json, *.safetensors) into a models folder, verifies them and keeps a manifest so that later
// runs trust the copy without hashing it again. Works offline from a complete copy.
//
// Layout of a models folder (one folder per repository, "owner--name"):
//   <models>/<owner>--<name>/<commit>/<file>          the files, renamed into place once verified
//   <models>/<owner>--<name>/<commit>/<file>.partial  a download in progress (resumed with Range)
//   <models>/<owner>--<name>/<commit>.manifest.json   commit, files, sizes, SHA-256, mtimes
//   <models>/<owner>--<name>/.lock                    held while a process downloads
// A copy is complete when its manifest says so and every file still has the recorded size and
// modification time. A verified file may be replaced by a form of it made on this machine (the
// packed weights, replaceFile()): the manifest keeps the file's name, size and SHA-256 and
// records the replacement's own size, checksum and modification time; the replacement then
// stands in for it. A replacement whose size or time changed (a copy without -p, a restore,
// touch) is checked in full by its maker's checker (HubOptions::checkReplacement): one that
// still has the recorded checksum is trusted with its new time, one that fails its check is
// removed and the file fetched again, and one that cannot be checked is left where it is.
//
// A copy already in a Hugging Face cache (HubOptions::sharedCache, in its layout
// models--<owner>--<name>/snapshots/<commit>/ with refs/<revision>) is used instead of a
// download: each of its files gets a symbolic link in <commit>/ and the manifest records the
// link, so the weights are never on disk twice. It is verified like a download when the hub
// can be listed (size and SHA-256), and trusted by size when it cannot.
//
// Thread contract: a HubClient may be used by one thread at a time; stop may be requested on
// `cancel` from any thread. Every answer of the hub is outside input: bounded, and refused with
// an error naming the limit.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

namespace orisona {

// Every failure of the hub client. The message names the cause: the file, the HTTP status, the
// check that failed, the limit that was exceeded.
class HubError : public std::runtime_error {
public:
    enum class Kind {
        Network, // the hub could not be reached, timed out or broke off
        Http, // the hub answered with an error status
        Protocol, // an answer that is not what the hub sends (listing, headers, sizes)
        Verification, // a file's size or SHA-256 does not match the listing
        Disk, // the models folder cannot be written, or there is not enough free space
        Cancelled,
    };
    HubError(Kind kind, const std::string& message)
        : std::runtime_error(message)
        , m_kind(kind)
    {
    }
    Kind kind() const { return m_kind; }

private:
    Kind m_kind;
};

// Which file a descriptor names and its size and time, as fstat() gives them: what a manifest
// records of a file that was checked through that descriptor.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::filesystem::file_time_type modified {};
};

// What the maker of a replacement says of it after reading it in full.
struct ReplacementCheck {
    enum class Verdict {
        Sound, // every byte matches the file's own full checksum
        Damaged, // it does not: the file is of no use
        Unknown, // a form this build cannot check (e.g. written by a newer version): left alone
    };
    Verdict verdict = Verdict::Unknown;
    std::string checksum; // Sound: the file's own full checksum
    FileStamp stamp; // Sound: of the descriptor that was checked
    std::string reason; // Damaged, Unknown: why
};
using ReplacementChecker
    = std::function<ReplacementCheck(const std::filesystem::path& file, std::stop_token cancel)>;

struct HubOptions {
    // The hub's base URL; empty = the endpoint this build was configured with.
    std::string endpoint;
    std::filesystem::path modelsDir;
    // A PEM file of certificate authorities to trust instead of the system's store (tests use
    // their own CA). Verification is never switched off.
    std::filesystem::path caFile;
    std::chrono::milliseconds connectTimeout { std::chrono::seconds(10) };
    // A transfer that receives no byte for this long fails.
    std::chrono::milliseconds stallTimeout { std::chrono::seconds(30) };
    // Sent as "Authorization: Bearer …" to the endpoint's host only, never to a host a redirect
    // leads to. Empty: none.
    std::string accessToken;
    // Limits on what the hub may send.
    std::uint64_t maxListingBytes = 8ull << 20;
    std::size_t maxFiles = 256;
    std::uint64_t maxTotalBytes = 64ull << 30;
    int maxRedirects = 5;
    // Kept free on the disk beyond the file being downloaded.
    std::uint64_t freeSpaceMargin = 64ull << 20;
    // A Hugging Face cache folder whose copies are linked instead of downloaded (empty: none).
    std::filesystem::path sharedCache;
    // Send no request at all: use a complete copy on disk (ours or the shared cache's) or fail.
    bool offline = false;
    // Reads a replacement (replaceFile()) in full when its size or modification time is no
    // longer what the manifest records. Unset: such a replacement is not trusted, and not
    // removed either (the file it stands in for is fetched again beside it).
    ReplacementChecker checkReplacement;
};

struct HubFile {
    std::string name; // relative path inside the repository
    std::uint64_t size = 0;
    std::optional<std::string> sha256; // lower-case hex, for large files
};

struct HubListing {
    std::string commit;
    std::vector<HubFile> files; // every file of the repository
};

struct HubProgress {
    enum class Phase { Listing, Downloading, Verifying, Done };
    Phase phase = Phase::Listing;
    std::uint64_t bytesDone = 0; // over all the files the model needs
    std::uint64_t bytesTotal = 0; // known from the listing, before the first byte
    std::string file; // the file being worked on, if any
};
using HubProgressCallback = std::function<void(const HubProgress&)>;

struct HubSnapshot {
    std::filesystem::path directory; // the folder holding the model's files
    std::string commit;
    // True when the hub could not be listed and a complete copy on disk was used instead;
    // `offlineReason` then says why the hub was not used.
    bool offline = false;
    std::string offlineReason;
    std::uint64_t downloadedBytes = 0; // fetched over the network by this call
    // The exact files of the copy, the same wherever they are: "<owner>--<name>@<commit>
    // files:<SHA-256 (hex) of one line "<name> <size> <sha256>" per file, sorted, joined by
    // newlines>", from the manifest (a file replaced on this machine keeps the line of the file
    // it stands in for). For what is derived from the weights and must not outlive them.
    std::string identity;
};

class HubClient {
public:
    explicit HubClient(HubOptions options);
    ~HubClient();
    HubClient(const HubClient&) = delete;
    HubClient& operator=(const HubClient&) = delete;

    // The endpoint compiled into this build.
    static std::string defaultEndpoint();
    // `options` with the conventions of the hub's own tools applied from the environment:
    // HF_ENDPOINT for an empty endpoint, HF_HUB_OFFLINE (1, true, yes or on) for offline, and
    // for an empty sharedCache the first of HF_HUB_CACHE, $HF_HOME/hub and
    // ~/.cache/huggingface/hub. (Proxies need nothing here: libcurl reads http_proxy,
    // https_proxy, HTTPS_PROXY, all_proxy/ALL_PROXY and no_proxy/NO_PROXY by itself.)
    static HubOptions withEnvironment(HubOptions options);
    // The files a model needs: *.json and *.safetensors at any depth.
    static bool isModelFile(const std::string& name);
    // Throws HubError(Protocol) for a repository id that is not "owner/name" of plain characters.
    static void checkRepoId(const std::string& repo);

    const HubOptions& options() const { return m_options; }
    // <models>/<owner>--<name>
    std::filesystem::path repoDirectory(const std::string& repo) const;

    // GET {endpoint}/api/models/{repo}/revision/{revision}?blobs=true. Throws HubError.
    HubListing list(const std::string& repo, const std::string& revision,
        std::stop_token cancel = {}) const;

    // The newest complete, still intact copy of `repo` on disk (no network). A replacement whose
    // time changed is checked (HubOptions::checkReplacement) and, when sound, trusted with its
    // new time from then on.
    std::optional<HubSnapshot> localSnapshot(const std::string& repo, std::stop_token cancel = {}) const;

    // Makes sure a complete verified copy of the model files of `repo` at `revision` is on disk
    // and returns it: lists the repository, trusts files the manifest records, fetches what is
    // missing (resuming partial files), verifies and renames each file into place. When listing
    // fails and a complete copy exists, that copy is returned (offline). Throws HubError.
    HubSnapshot download(const std::string& repo, const std::string& revision = "main",
        const HubProgressCallback& progress = {}, std::stop_token cancel = {}) const;

    // Records in the manifest of the complete copy of `repo` at `commit` that its file `name`
    // was replaced by `replacement`, a file in the same folder made from it (the packed weights)
    // and checked by its maker through a descriptor whose fstat() is `verified`, with the
    // replacement's own `checksum`, then removes `name` (our file, or our link into the shared
    // cache: never a file of the shared cache). From then on the copy is complete with the
    // replacement in its place, offline too. Only a file verified by SHA-256 is replaced:
    // returns false, changing nothing, for one trusted by size (a shared-cache copy linked
    // while the hub could not be listed), one that changed on disk, a copy that is not
    // complete, or when `replacement` no longer names the file that was checked (same device,
    // inode, size and time). Waits for the repository's lock while another process holds it,
    // until stop is requested on `cancel` (HubError Cancelled). No network.
    bool replaceFile(const std::string& repo, const std::string& commit, const std::string& name,
        const std::string& replacement, const std::string& checksum, const FileStamp& verified,
        std::stop_token cancel = {}) const;
    // Removes the replacement of `name` (found damaged by its reader) and marks the copy
    // incomplete, so that the next download() fetches `name` again. Waits for the lock like
    // replaceFile(). No network.
    void discardReplacement(const std::string& repo, const std::string& commit, const std::string& name,
        std::stop_token cancel = {}) const;
    // lstat() of `path` (a symbolic link is not followed); nothing when it cannot be read.
    static std::optional<FileStamp> stampOf(const std::filesystem::path& path);

private:
    // Links the shared cache's copy of `repo` at `revision` (refs/<revision>, or a commit) into
    // the models folder and records it as complete, when every model file is there and each
    // safetensors file is as long as its header says. No network.
    std::optional<HubSnapshot> linkSharedCopy(
        const std::string& repo, const std::string& revision, std::stop_token cancel) const;

    HubOptions m_options;
};

} // namespace orisona
