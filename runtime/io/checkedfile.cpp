/*
 * Puts bytes into a temporary file next to the target and swaps it in by rename, using POSIX calls
 * directly. A writer first sweeps leftovers for its own target, then creates its temporary file;
 * write() and writeAt() fill it through one descriptor until commit() closes it. The descriptor
 * and the temporary name are the shared state: while either is set, the destructor still has
 * something to close or unlink.
 */
#include "checkedfile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orisona::io {
namespace {

constexpr std::string_view kTemporaryMark = ".partial-";

std::string systemError(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

std::filesystem::path folderOf(const std::filesystem::path& path)
{
    // A bare file name has an empty parent, which could be neither listed nor opened, so the
    // current folder stands in for it.
    return path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
}

} // namespace

bool parseTemporaryName(std::string_view name, std::string_view& finalName, long& pid)
{
    // For "a.bin.partial-4711-x7Kq2Z" the final name is "a.bin" and the pid 4711. A mark at
    // position 0 would leave an empty final name and is refused.
    const std::size_t mark = name.find(kTemporaryMark);
    if (mark == std::string_view::npos || mark == 0)
        return false;
    std::string_view digits = name.substr(mark + kTemporaryMark.size());
    // Without a second '-', find() gives npos and the whole rest counts as the pid.
    digits = digits.substr(0, digits.find('-'));
    // Nine digits at most keep the number within a 32-bit pid_t and stol() from overflowing.
    if (digits.empty() || digits.size() > 9
        || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    // This view points into the caller's `name`, which must outlive it.
    finalName = name.substr(0, mark);
    pid = std::stol(std::string(digits));
    return true;
}

void sweepDeadWriters(
    const std::filesystem::path& folder, const std::function<bool(std::string_view)>& belongs)
{
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        std::string_view finalName;
        long writer = 0;
        if (!parseTemporaryName(name, finalName, writer) || !belongs(finalName))
            continue;
        // Signal 0 delivers nothing and only probes the pid. Only ESRCH proves that the process is
        // gone; EPERM means that it runs under another user, so its file stays. Pid 0 would
        // address the caller's own process group.
        if (writer > 0 && writer != ::getpid() && ::kill(pid_t(writer), 0) != 0 && errno == ESRCH)
            std::filesystem::remove(entry.path(), ec);
    }
}

CheckedFileWriter::CheckedFileWriter(std::filesystem::path path)
    : m_path(std::move(path))
{
    const std::string finalName = m_path.filename().string();
    sweepDeadWriters(folderOf(m_path), [&](std::string_view name) { return name == finalName; });
    // A name of its own per writer (mkstemp): two writers of one path in this process must not
    // write into, truncate or publish each other's file.
    std::string pattern = (m_path.parent_path()
        / (finalName + std::string(kTemporaryMark) + std::to_string(::getpid()) + "-XXXXXX"))
                              .string();
    // mkostemp() replaces the X's inside `pattern`, so the real name is known only afterwards.
    m_fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (m_fd < 0)
        throw std::runtime_error(systemError("cannot create " + pattern));
    m_temporary = pattern;
    // mkostemp() creates the file with mode 0600; fchmod() is not subject to the umask.
    if (::fchmod(m_fd, 0644) != 0)
        throw std::runtime_error(systemError("cannot create " + m_temporary));
}

CheckedFileWriter::~CheckedFileWriter()
{
    if (m_fd >= 0)
        ::close(m_fd);
    if (!m_temporary.empty())
        ::unlink(m_temporary.c_str());
}

void CheckedFileWriter::write(const void* data, std::size_t bytes)
{
    if (m_fd < 0)
        throw std::runtime_error("cannot write " + m_path.string() + ": already committed");
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (bytes > 0) {
        // One call may write less than asked, so the loop advances by what was taken.
        const ssize_t n = ::write(m_fd, p, std::min<std::size_t>(bytes, std::size_t(1) << 30));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error(systemError("cannot write " + m_temporary));
        p += n;
        bytes -= std::size_t(n);
    }
}

void CheckedFileWriter::writeAt(std::uint64_t offset, const void* data, std::size_t bytes)
{
    if (m_fd < 0)
        throw std::runtime_error("cannot write " + m_path.string() + ": already committed");
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (bytes > 0) {
        // pwrite() leaves the file position alone, so a later write() still appends where the last
        // one ended.
        const ssize_t n = ::pwrite(m_fd, p, bytes, off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error(systemError("cannot write " + m_temporary));
        p += n;
        offset += std::uint64_t(n);
        bytes -= std::size_t(n);
    }
}

void CheckedFileWriter::commit(bool dropPageCache)
{
    if (m_fd < 0)
        throw std::runtime_error("cannot write " + m_path.string() + ": already committed");
    // Must precede the rename, or a power loss could leave the final name on incomplete data.
    if (::fsync(m_fd) != 0)
        throw std::runtime_error(systemError("cannot write " + m_temporary));
#if defined(__linux__)
    // Works only after the sync, since dirty pages are not dropped; length 0 means up to the end
    // of the file.
    if (dropPageCache)
        ::posix_fadvise(m_fd, 0, 0, POSIX_FADV_DONTNEED);
#else
    (void)dropPageCache;
#endif
    const int closed = ::close(m_fd);
    // Cleared before the result is checked, so that the destructor never closes the same number
    // twice.
    m_fd = -1;
    if (closed != 0)
        throw std::runtime_error(systemError("cannot write " + m_temporary));
    if (::rename(m_temporary.c_str(), m_path.c_str()) != 0)
        throw std::runtime_error(systemError("cannot rename " + m_temporary + " to " + m_path.string()));
    // The temporary name no longer exists, so the destructor must have nothing to unlink.
    m_temporary.clear();
    // The rename is durable once the folder's entry is.
    const int folder = ::open(folderOf(m_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Best effort: the new file is already in place, so a failure here is not reported.
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
}

} // namespace orisona::io
