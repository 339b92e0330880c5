#pragma once
// What the parts of the hub client share: the limits on names and manifests, the text helpers
// for what the hub sends, hashing a file, and the lock on a repository's folder.
#include "orisona/hub.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace orisona::hub {

namespace fs = std::filesystem;
using Kind = HubError::Kind;

constexpr std::size_t kMaxNameLength = 255;
constexpr std::uint64_t kMaxManifestBytes = 1 << 20;
constexpr const char* kManifestSuffix = ".manifest.json";
constexpr const char* kPartialSuffix = ".partial";

// "1.50 GB", "12.3 MB", "512 bytes": for messages.
std::string describeBytes(std::uint64_t bytes);
// `s` has `length` lower-case hexadecimal digits.
bool isHex(std::string_view s, std::size_t length);
std::string lower(std::string s);
// A strict non-negative decimal, no sign, no spaces, no overflow.
std::optional<std::uint64_t> parseDecimal(std::string_view s);
std::string jsonEscape(std::string_view s);

// A file name from a listing must stay inside the model's folder: a relative path of plain
// components (no "", ".", "..", no backslash, no control characters). Throws HubError(Protocol).
void checkFileName(const std::string& name);
// Refuses (HubError(Protocol)) a path whose existing components below `root` include a
// symbolic link.
void checkNoLinks(const fs::path& root, const std::string& name);

void throwIfCancelled(std::stop_token cancel);

// The SHA-256 of a file, lower-case hex; `onBytes` hears the bytes read so far.
std::string sha256File(
    const fs::path& path, std::stop_token cancel, const std::function<void(std::uint64_t)>& onBytes);
// The SHA-256 of `data`, lower-case hex.
std::string sha256Hex(std::string_view data);
// The file's modification time as recorded in manifests (0 when it cannot be read).
std::int64_t mtimeOf(const fs::path& p);
// A modification time in the manifests' unit.
std::int64_t mtimeCount(fs::file_time_type t);
// Both stamps name the same file with the same size and time.
bool sameFile(const FileStamp& a, const FileStamp& b);

// An exclusive lock on the repository's folder, so two processes never write the same partial
// file. Waits (checking `cancel`) while another process downloads.
class RepoLock {
public:
    RepoLock(const fs::path& dir, std::stop_token cancel);
    ~RepoLock();
    RepoLock(const RepoLock&) = delete;
    RepoLock& operator=(const RepoLock&) = delete;

private:
    int m_fd = -1;
};

} // namespace orisona::hub
