/*
 * Checks the checked file writer against real files: what a commit, an abandoned write and a
 * folder that does not exist leave behind or report, how temporary names are parsed, and which
 * leftovers a sweep removes. Tests that touch the disk each take a named subfolder of one scratch
 * root per process, which a global test environment deletes at the end. The commit and abandon
 * tests compare the folder listing as well as the contents, so a stray temporary file fails them
 * too.
 */
#include "io/checkedfile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;
using orisona::io::CheckedFileWriter;

namespace {

// The pid keeps test processes that run at the same time out of each other's files.
fs::path scratchRoot()
{
    return fs::temp_directory_path() / ("orisona-checkedfile-" + std::to_string(::getpid()));
}

// Empties the folder first, since a reused pid could find an earlier run's files. Two tests
// sharing a name would wipe each other's folder.
fs::path freshDir(const std::string& name)
{
    const fs::path dir = scratchRoot() / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// The process's scratch folder goes when the tests are done.
struct ScratchCleanup : ::testing::Environment {
    void TearDown() override
    {
        // With an error code, a failed removal does not throw out of the teardown.
        std::error_code ec;
        fs::remove_all(scratchRoot(), ec);
    }
};
// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// pointer, so it must not be deleted here.
const auto* const kCleanup = ::testing::AddGlobalTestEnvironment(new ScratchCleanup);

std::string readText(const fs::path& path)
{
    // A file that cannot be opened reads as an empty string, so a missing file shows up as a
    // failed comparison.
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), {} };
}

void writeText(const fs::path& path, const std::string& text)
{
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the caller goes on.
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> namesIn(const fs::path& dir)
{
    std::vector<std::string> names;
    // Iteration order is unspecified; a test expecting several names would have to sort them.
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    return names;
}

} // namespace

TEST(CheckedFile, CommitReplacesTheFileWhole)
{
    const fs::path dir = freshDir("commit");
    const fs::path path = dir / "store.bin";
    writeText(path, "old contents");
    {
        CheckedFileWriter file(path);
        file.write("xxxx-new", 8);
        // Overwrites bytes 0 to 3 of the eight already written: "xxxx-new" becomes "head-new".
        file.writeAt(0, "head", 4);
        // Until the commit, readers see the old file.
        EXPECT_EQ(readText(path), "old contents");
        file.commit();
        EXPECT_THROW(file.write("more", 4), std::runtime_error);
    }
    EXPECT_EQ(readText(path), "head-new");
    EXPECT_EQ(namesIn(dir), std::vector<std::string> { "store.bin" });
}

TEST(CheckedFile, WithoutCommitNothingIsLeft)
{
    const fs::path dir = freshDir("abandon");
    const fs::path path = dir / "store.bin";
    writeText(path, "old contents");
    {
        // The inner scope destroys the writer uncommitted, before the folder is examined.
        CheckedFileWriter file(path);
        file.write("half", 4);
    }
    EXPECT_EQ(readText(path), "old contents");
    EXPECT_EQ(namesIn(dir), std::vector<std::string> { "store.bin" });
}

TEST(CheckedFile, UnwritableFolderIsNamedInTheError)
{
    const fs::path path = freshDir("unwritable") / "missing" / "store.bin";
    try {
        CheckedFileWriter file(path);
        FAIL() << "created a file in a folder that does not exist";
    } catch (const std::runtime_error& e) {
        // Appending an empty path adds the trailing separator, so the expected prefix ends in
        // "missing/". The text after it is left open.
        EXPECT_TRUE(std::string(e.what()).starts_with("cannot create " + (path.parent_path() / "").string()))
            << e.what();
    }
}

TEST(CheckedFile, TemporaryNames)
{
    struct Case {
        const char* name;
        bool parsed;
        const char* finalName;
        long pid;
    };
    const Case cases[] = {
        { "store.bin.partial-1234-Ab3dEf", true, "store.bin", 1234 },
        { "store.bin.partial-1234", true, "store.bin", 1234 }, // without a unique suffix
        { "store.bin.partial-notes", false, "", 0 },
        { "store.bin.partial-", false, "", 0 },
        { "store.bin.partial-1234567890-x", false, "", 0 }, // more digits than a pid has
        { ".partial-12", false, "", 0 },
        { "store.bin", false, "", 0 },
    };
    for (const Case& c : cases) {
        std::string_view finalName;
        long pid = 0;
        EXPECT_EQ(orisona::io::parseTemporaryName(c.name, finalName, pid), c.parsed) << c.name;
        if (c.parsed) {
            EXPECT_EQ(finalName, c.finalName) << c.name;
            EXPECT_EQ(pid, c.pid) << c.name;
        }
    }
}

TEST(CheckedFile, WriterSweepsDeadWritersOfItsOwnFile)
{
    const fs::path dir = freshDir("sweep");
    // 999999999 is above any pid the system hands out; our own pid's file is being written.
    const fs::path dead = dir / "store.bin.partial-999999999-a1B2c3";
    const fs::path live = dir / ("store.bin.partial-" + std::to_string(::getpid()) + "-77");
    const fs::path otherFile = dir / "other.bin.partial-999999999-a1B2c3";
    const fs::path unrelated = dir / "store.bin.partial-notes";
    for (const auto& p : { dead, live, otherFile, unrelated })
        writeText(p, "left behind");
    // Construction alone must sweep, and only for its own final name: other.bin's leftover stays
    // although its pid is dead too.
    CheckedFileWriter file(dir / "store.bin");
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(live));
    EXPECT_TRUE(fs::exists(otherFile));
    EXPECT_TRUE(fs::exists(unrelated));

    // The predicate selects by final name, so other.bin now qualifies; the live file matches as
    // well but is kept for its running pid.
    orisona::io::sweepDeadWriters(
        dir, [](std::string_view finalName) { return finalName.ends_with(".bin"); });
    EXPECT_FALSE(fs::exists(otherFile));
    EXPECT_TRUE(fs::exists(live));
}
