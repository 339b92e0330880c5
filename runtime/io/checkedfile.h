#pragma once
// Writing a file so that a reader sees either the old file or the whole new one, never a part:
// the bytes go into a temporary file of the writer's own beside the final path, named
// "<final name>.partial-<pid>-<unique>", which commit() syncs, closes and renames over the
// final path (then syncs the folder, so that the rename survives a power loss too).
//
// A writer that dies (crash, power loss) leaves its temporary file behind; the pid in its name
// tells whether its writer still runs, and sweepDeadWriters() removes those whose writer does
// not. Each writer sweeps those of its own final path when it starts.
//
// The formats themselves (header, magic, version, checksum) belong to their readers; this only
// moves bytes to disk safely. Thread contract: one writer per thread; any number of writers,
// in any processes, may write the same final path at once (the last rename wins, whole).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace orisona::io {

class CheckedFileWriter {
public:
    // Creates the temporary file (mode 0644) beside `path`, after removing the temporary files
    // of dead writers of `path`. Throws std::runtime_error naming the file and the cause.
    explicit CheckedFileWriter(std::filesystem::path path);
    // Without commit(), the temporary file goes (an error or a cancel on the way).
    ~CheckedFileWriter();
    CheckedFileWriter(const CheckedFileWriter&) = delete;
    CheckedFileWriter& operator=(const CheckedFileWriter&) = delete;

    // Appends at the end of what was written. Throws std::runtime_error.
    void write(const void* data, std::size_t bytes);
    // Writes at `offset` (a header whose checksum is known only at the end). Throws.
    void writeAt(std::uint64_t offset, const void* data, std::size_t bytes);

    // Syncs, closes and renames the temporary file over the final path, then syncs the folder.
    // `dropPageCache`: once synced, the written pages leave the page cache (a file that is read
    // back through a mapping with other page sizes). Throws std::runtime_error; the temporary
    // file then goes.
    void commit(bool dropPageCache = false);

    const std::filesystem::path& path() const { return m_path; }
    // For messages: the file being written.
    const std::string& temporaryName() const { return m_temporary; }

private:
    std::filesystem::path m_path;
    std::string m_temporary;
    int m_fd = -1;
};

// The final name and writer's pid of a temporary file name "<final>.partial-<pid>[-<unique>]"
// (the pid has 1 to 9 digits); false for any other name.
bool parseTemporaryName(std::string_view name, std::string_view& finalName, long& pid);

// Removes the temporary files in `folder` whose writer no longer runs and whose final name
// `belongs` accepts. Errors are ignored: a file that cannot be removed now is tried next time.
void sweepDeadWriters(
    const std::filesystem::path& folder, const std::function<bool(std::string_view)>& belongs);

} // namespace orisona::io
