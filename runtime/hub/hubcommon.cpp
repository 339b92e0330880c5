/*
 * Supplies the checks, text conversions, hashing and locking that the rest of the hub client is
 * built on. Names and numbers from outside are tested by component, length and character before
 * they are used. Most failures leave as a HubError whose Kind tells callers how to react, while
 * parseDecimal and stampOf return an empty optional. Manifests depend on stampOf and mtimeOf
 * counting time in the same unit, because a time recorded from one is later compared with the
 * other.
 */
#include "hubcommon.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orisona::hub {
namespace {

std::string digestHex(EVP_MD_CTX* ctx)
{
    // Finalising ends the context's computation, so each context yields one digest. Every byte
    // becomes two digits, with "%02x" keeping the leading zero: 10 gives "0a".
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    std::string hex;
    for (unsigned i = 0; i < length; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", digest[i]);
        hex += b;
    }
    return hex;
}

} // namespace

std::string describeBytes(std::uint64_t bytes)
{
    char text[32];
    // The thresholds are powers of two but the divisors are powers of ten: 1073741824 bytes prints
    // as "1.07 GB", and 1000000 still prints as "1000000 bytes".
    if (bytes >= (1ull << 30))
        std::snprintf(text, sizeof text, "%.2f GB", double(bytes) / 1e9);
    else if (bytes >= (1ull << 20))
        std::snprintf(text, sizeof text, "%.1f MB", double(bytes) / 1e6);
    else
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    return text;
}

bool isHex(std::string_view s, std::size_t length)
{
    // Upper-case digits are refused, so a caller that accepts either case passes the text through
    // lower() first.
    return s.size() == length
        && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return s;
}

std::optional<std::uint64_t> parseDecimal(std::string_view s)
{
    // Nineteen nines are below the 64-bit maximum of 18446744073709551615, so the length limit
    // alone rules out overflow in the loop. Any text of 20 digits is refused, even one that would
    // fit.
    if (s.empty() || s.size() > 19)
        return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        v = v * 10 + std::uint64_t(c - '0');
    }
    return v;
}

std::string jsonEscape(std::string_view s)
{
    std::string out;
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out;
}

// A file name from a listing must stay inside the model's folder: a relative path of plain
// components (no "", ".", "..", no backslash, no control characters).
void checkFileName(const std::string& name)
{
    auto refuse = [&](const char* why) {
        throw HubError(Kind::Protocol, "the hub listed a file name that is refused (" + std::string(why) + "): \""
                + jsonEscape(name.substr(0, 120)) + "\"");
    };
    if (name.empty() || name.size() > kMaxNameLength)
        refuse("empty or longer than 255 bytes");
    if (name.front() == '/')
        refuse("absolute path");
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = name.find('/', start);
        // Without a further slash the count is npos, which takes the rest of the name. "a//b" and
        // "a/" both produce an empty part and are refused below.
        const std::string_view part = std::string_view(name).substr(start, slash == std::string::npos ? slash : slash - start);
        if (part.empty() || part == "." || part == "..")
            refuse("not a plain relative path");
        // Tested on every component, so "x.partial/y" is refused as well as "y.partial".
        if (part.ends_with(kPartialSuffix))
            refuse("reserved suffix");
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f || c == '\\')
            refuse("control character or backslash");
}

void throwIfCancelled(std::stop_token cancel)
{
    if (cancel.stop_requested())
        throw HubError(Kind::Cancelled, "the download was cancelled");
}
std::string sha256File(const fs::path& path, std::stop_token cancel,
    const std::function<void(std::uint64_t)>& onBytes)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        throw HubError(Kind::Disk, "cannot read " + path.string() + ": " + std::strerror(errno));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::vector<unsigned char> buffer(1 << 20);
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        // A signal interrupted the read before any data arrived, so it is simply tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // close() may overwrite errno, so the read's error is kept for the message.
            const int err = errno;
            ::close(fd);
            throw HubError(Kind::Disk, "cannot read " + path.string() + ": " + std::strerror(err));
        }
        if (n == 0)
            break;
        EVP_DigestUpdate(ctx.get(), buffer.data(), std::size_t(n));
        total += std::uint64_t(n);
        // The callback gets the running total rather than the size of this block. A stop request
        // is noticed after each block of at most 1 MiB.
        if (onBytes)
            onBytes(total);
        if (cancel.stop_requested()) {
            ::close(fd);
            throw HubError(Kind::Cancelled, "the download was cancelled");
        }
    }
    ::close(fd);
    return digestHex(ctx.get());
}

std::string sha256Hex(std::string_view data)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    EVP_DigestUpdate(ctx.get(), data.data(), data.size());
    return digestHex(ctx.get());
}

std::int64_t mtimeOf(const fs::path& p)
{
    std::error_code ec;
    const auto t = fs::last_write_time(p, ec);
    return ec ? 0 : std::int64_t(t.time_since_epoch().count());
}

std::int64_t mtimeCount(fs::file_time_type t)
{
    return std::int64_t(t.time_since_epoch().count());
}

bool sameFile(const FileStamp& a, const FileStamp& b)
{
    // Size and time are compared as well because a file rewritten in place keeps its device and
    // inode.
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modified == b.modified;
}

void checkNoLinks(const fs::path& root, const std::string& name)
{
    fs::path p = root;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = name.find('/', start);
        p /= name.substr(start, slash == std::string::npos ? slash : slash - start);
        std::error_code ec;
        // Each prefix is looked at in turn: for "a/b", root/a and then root/a/b. A component that
        // does not exist yet is not a link and passes; root itself is not examined.
        if (fs::is_symlink(fs::symlink_status(p, ec)))
            throw HubError(Kind::Protocol, "refusing to write through the symbolic link " + p.string());
        if (slash == std::string::npos)
            return;
        start = slash + 1;
    }
}

RepoLock::RepoLock(const fs::path& dir, std::stop_token cancel)
{
    const fs::path path = dir / ".lock";
    // The open fails if .lock is itself a symbolic link. O_CREAT makes only the file, so the
    // folder must already exist.
    m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (m_fd < 0)
        throw HubError(Kind::Disk, "cannot create " + path.string() + ": " + std::strerror(errno));
    // A blocking flock could not watch the stop token, so the lock is tried without waiting and
    // again every 100 ms.
    while (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            ::close(m_fd);
            throw HubError(Kind::Disk, "cannot lock " + path.string() + ": " + std::strerror(errno));
        }
        if (cancel.stop_requested()) {
            ::close(m_fd);
            throw HubError(Kind::Cancelled, "the download was cancelled");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Closing the descriptor releases the lock; the .lock file stays in the folder for the next
// holder.
RepoLock::~RepoLock()
{
    ::close(m_fd);
}

} // namespace orisona::hub

namespace orisona {

std::optional<FileStamp> HubClient::stampOf(const std::filesystem::path& path)
{
    struct stat st {};
    // lstat describes a symbolic link itself, not its target, so the stamp of a link differs from
    // that of the file it leads to.
    if (::lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    // The system time is converted to the clock that last_write_time uses, because mtimeCount of
    // this value is stored in manifests and later compared with mtimeOf.
    const std::chrono::sys_time<std::chrono::nanoseconds> modified { std::chrono::seconds(st.st_mtim.tv_sec)
        + std::chrono::nanoseconds(st.st_mtim.tv_nsec) };
    return FileStamp { std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::uint64_t(st.st_size),
        std::chrono::file_clock::from_sys(modified) };
}

} // namespace orisona
