// The hub client against a loopback hub emulator (HTTP and HTTPS with a CA made at test time):
// downloads, manifests, offline use, resumption and the fault modes.
#include "hubemulator.h"

#include "orisona/hub.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <future>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace fs = std::filesystem;
using orisona::HubClient;
using orisona::HubError;
using orisona::HubOptions;
using orisona::HubProgress;
using orisona::testing_support::HubEmulator;

namespace {

const std::string kRepo = "test-owner/Tiny-Model-4bit";
constexpr std::size_t kWeightsBytes = 3 * 1024 * 1024 + 17;

std::string readFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& p, const std::string& bytes)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

std::string sha256Hex(const std::string& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned i = 0; i < length; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", digest[i]);
        hex += b;
    }
    return hex;
}

orisona::FileStamp stamp(const fs::path& p)
{
    return HubClient::stampOf(p).value_or(orisona::FileStamp {});
}

bool sameStamp(const orisona::FileStamp& a, const orisona::FileStamp& b)
{
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modified == b.modified;
}

orisona::FileStamp packed(const orisona::HubSnapshot& s)
{
    return stamp(s.directory / "model.orisona-packed");
}

int countOf(const std::string& text, const std::string& needle)
{
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

class HubTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "-" + info->name();
        for (char& c : name)
            if (c == '/')
                c = '_';
        root = fs::temp_directory_path() / ("orisona-hub-test-" + std::to_string(::getpid())) / name;
        fs::remove_all(root);
        files = root / "served";
        std::mt19937 random(7);
        std::string weights(kWeightsBytes, '\0');
        for (char& c : weights)
            c = char(random());
        writeFile(files / "model.safetensors", weights);
        writeFile(files / "config.json", R"({"model_type": "llama", "hidden_size": 64})");
        writeFile(files / "tokenizer.json", std::string(200000, 'a'));
        writeFile(files / "README.md", "not a model file");
        models = root / "models";
    }
    void TearDown() override
    {
        fs::remove_all(root);
        std::error_code ec;
        fs::remove(root.parent_path(), ec); // the process's folder, once empty
    }

    HubOptions options(const HubEmulator& hub) const
    {
        HubOptions o;
        o.endpoint = hub.endpoint();
        o.modelsDir = models;
        o.stallTimeout = std::chrono::seconds(2);
        o.connectTimeout = std::chrono::seconds(5);
        return o;
    }

    void expectCompleteCopy(const orisona::HubSnapshot& snapshot) const
    {
        EXPECT_EQ(snapshot.directory, models / "test-owner--Tiny-Model-4bit" / snapshot.commit);
        for (const char* name : { "model.safetensors", "config.json", "tokenizer.json" })
            EXPECT_EQ(readFile(snapshot.directory / name), readFile(files / name)) << name;
        EXPECT_FALSE(fs::exists(snapshot.directory / "README.md"));
        EXPECT_FALSE(fs::exists(snapshot.directory / "model.safetensors.partial"));
        EXPECT_TRUE(fs::exists(models / "test-owner--Tiny-Model-4bit" / (snapshot.commit + ".manifest.json")));
    }

    fs::path root, files, models;
};

TEST_F(HubTest, DownloadsVerifiesAndThenWorksOffline)
{
    HubEmulator hub(kRepo, files, root / "emulator");
    HubClient client(options(hub));
    std::vector<HubProgress> reports;
    const auto snapshot = client.download(kRepo, "main", [&](const HubProgress& p) { reports.push_back(p); });
    EXPECT_EQ(snapshot.commit, hub.commit());
    EXPECT_FALSE(snapshot.offline);
    expectCompleteCopy(snapshot);

    // Progress: listing first; the total (model files only) is known before the first byte;
    // bytes never go backwards and end at the total.
    const std::uint64_t total = kWeightsBytes + readFile(files / "config.json").size() + 200000;
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front().phase, HubProgress::Phase::Listing);
    std::uint64_t last = 0;
    bool sawDownloading = false;
    for (const auto& r : reports) {
        if (r.phase == HubProgress::Phase::Downloading) {
            sawDownloading = true;
            EXPECT_EQ(r.bytesTotal, total);
        }
        EXPECT_GE(r.bytesDone, last);
        last = r.bytesDone;
    }
    EXPECT_TRUE(sawDownloading);
    EXPECT_EQ(reports.back().phase, HubProgress::Phase::Done);
    EXPECT_EQ(reports.back().bytesDone, total);

    // The large file went through the 302 to the second server; small files came directly.
    const std::string log = hub.log();
    EXPECT_EQ(countOf(log, "cdn GET"), 1) << log;
    EXPECT_EQ(countOf(log, "README"), 0) << log;

    // Online again: the manifest is trusted, nothing is fetched.
    const std::string before = hub.log();
    const auto again = client.download(kRepo);
    EXPECT_EQ(again.downloadedBytes, 0u);
    EXPECT_EQ(countOf(hub.log(), "/resolve/"), countOf(before, "/resolve/"));

    // The hub gone: the complete copy is used, and says why.
    hub.stop();
    const auto offline = client.download(kRepo);
    EXPECT_TRUE(offline.offline);
    EXPECT_EQ(offline.directory, snapshot.directory);
    EXPECT_NE(offline.offlineReason.find("cannot reach"), std::string::npos) << offline.offlineReason;
}

// The identity names the copy's exact files: the same however the copy is reached, and kept
// when a file is replaced by a form of it made on this machine (what is derived from the
// weights stays valid).
TEST_F(HubTest, TheSnapshotNamesItsExactFiles)
{
    HubEmulator hub(kRepo, files, root / "emulator");
    HubClient client(options(hub));
    const auto snapshot = client.download(kRepo);
    std::string lines;
    for (const char* name : { "config.json", "model.safetensors", "tokenizer.json" }) {
        const std::string bytes = readFile(files / name);
        lines += (lines.empty() ? "" : "\n") + std::string(name) + " " + std::to_string(bytes.size()) + " "
            + sha256Hex(bytes);
    }
    EXPECT_EQ(
        snapshot.identity, "test-owner--Tiny-Model-4bit@" + hub.commit() + " files:" + sha256Hex(lines));
    EXPECT_EQ(client.download(kRepo).identity, snapshot.identity);
    EXPECT_EQ(client.localSnapshot(kRepo)->identity, snapshot.identity);

    writeFile(snapshot.directory / "model.orisona-packed", std::string(4096, 'p'));
    ASSERT_TRUE(
        client.replaceFile(kRepo, snapshot.commit, "model.safetensors", "model.orisona-packed", "00c0ffee",
            stamp(snapshot.directory / "model.orisona-packed")));
    HubOptions unreachable = options(hub);
    unreachable.endpoint = "http://127.0.0.1:9";
    const auto offline = HubClient(unreachable).download(kRepo);
    EXPECT_TRUE(offline.offline);
    EXPECT_EQ(offline.identity, snapshot.identity);
}

TEST_F(HubTest, AFileChangedOnDiskIsCheckedAgainAndRefetched)
{
    HubEmulator hub(kRepo, files, root / "emulator");
    HubClient client(options(hub));
    const auto snapshot = client.download(kRepo);
    // Same size, other bytes, new modification time: the manifest no longer vouches for it.
    std::string damaged = readFile(snapshot.directory / "model.safetensors");
    damaged[1000] ^= 0x55;
    writeFile(snapshot.directory / "model.safetensors", damaged);
    EXPECT_FALSE(client.localSnapshot(kRepo).has_value());
    const auto again = client.download(kRepo);
    expectCompleteCopy(again);
    EXPECT_EQ(countOf(hub.log(), "cdn GET"), 2);
}

// A newer commit that cannot be fetched leaves the complete copy of the older one in use.
TEST_F(HubTest, AnOlderCompleteCopyServesWhenTheNewCommitCannotBeFetched)
{
    std::string oldCommit;
    {
        HubEmulator hub(kRepo, files, root / "emulator");
        oldCommit = HubClient(options(hub)).download(kRepo).commit;
    }
    writeFile(files / "generation_config.json", "{}"); // the repository moved on
    HubEmulator newer(kRepo, files, root / "emulator2", "404");
    ASSERT_NE(newer.commit(), oldCommit);
    const auto snapshot = HubClient(options(newer)).download(kRepo);
    EXPECT_TRUE(snapshot.offline);
    EXPECT_EQ(snapshot.commit, oldCommit);
    EXPECT_NE(snapshot.offlineReason.find("HTTP 404"), std::string::npos) << snapshot.offlineReason;
}

TEST_F(HubTest, NoHubAndNoCopyFailsWithTheCause)
{
    HubOptions o;
    o.endpoint = "http://127.0.0.1:9"; // discard port: nothing listens
    o.modelsDir = models;
    HubClient client(o);
    try {
        client.download(kRepo);
        FAIL() << "expected an error";
    } catch (const HubError& e) {
        EXPECT_EQ(e.kind(), HubError::Kind::Network);
        EXPECT_NE(std::string(e.what()).find("cannot reach"), std::string::npos) << e.what();
    }
}

TEST_F(HubTest, HttpsWithTheTestCaAndRefusedWithoutIt)
{
    const fs::path tls = root / "tls";
    HubEmulator hub(kRepo, files, root / "emulator", {}, tls);
    HubOptions untrusted = options(hub);
    untrusted.caFile = tls / "other-ca.pem";
    try {
        HubClient(untrusted).download(kRepo);
        FAIL() << "a certificate from an untrusted CA was accepted";
    } catch (const HubError& e) {
        EXPECT_EQ(e.kind(), HubError::Kind::Network);
        EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(models / "test-owner--Tiny-Model-4bit" / hub.commit() / "config.json"));

    HubOptions trusted = options(hub);
    trusted.caFile = tls / "ca.pem";
    expectCompleteCopy(HubClient(trusted).download(kRepo));
}

struct FaultCase {
    std::string fault;
    HubError::Kind firstRun; // what the first download ends with
    std::string message; // part of the first run's error
    bool secondRunCompletes; // a second run against the same (still faulty) hub
};

class HubFaultTest : public HubTest, public ::testing::WithParamInterface<FaultCase> { };

TEST_P(HubFaultTest, FaultEndsAsTheTableSays)
{
    const FaultCase& c = GetParam();
    HubEmulator hub(kRepo, files, root / "emulator", c.fault);
    HubOptions o = options(hub);
    o.accessToken = "hf_secret_for_the_hub_only";
    HubClient client(o);
    const auto start = std::chrono::steady_clock::now();
    bool failed = false;
    try {
        const auto snapshot = client.download(kRepo);
        expectCompleteCopy(snapshot);
    } catch (const HubError& e) {
        failed = true;
        EXPECT_EQ(int(e.kind()), int(c.firstRun)) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_EQ(failed, !c.message.empty()) << c.fault;
    // A stalled server costs the stall timeout, not a hang.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_FALSE(fs::exists(root / "escape.json"));
    EXPECT_FALSE(fs::exists(models / "escape.json"));
    if (c.secondRunCompletes)
        expectCompleteCopy(client.download(kRepo));
}

INSTANTIATE_TEST_SUITE_P(Faults, HubFaultTest,
    ::testing::Values(
        // The connection breaks halfway through the large file; the next run resumes it.
        FaultCase { "drop", HubError::Kind::Network, "model.safetensors", true },
        // Corrupted bytes fail the SHA-256 check and are fetched again in the same run.
        FaultCase { "corrupt", HubError::Kind::Network, "", true },
        FaultCase { "404", HubError::Kind::Http, "HTTP 404 for config.json", false },
        FaultCase { "listing-500", HubError::Kind::Http, "HTTP 500 for the listing", false },
        FaultCase { "stall", HubError::Kind::Network, "no data from", true },
        // The hub's token must not follow the redirect to the other origin (the CDN answers
        // 403 when it receives one).
        FaultCase { "auth-redirect", HubError::Kind::Network, "", true },
        FaultCase { "hostile-name", HubError::Kind::Protocol, "refused", false },
        FaultCase { "not-json", HubError::Kind::Protocol, "not JSON", false },
        // A header of the hub's that is not what it sends (a size that is not a number).
        FaultCase { "bad-header", HubError::Kind::Protocol, "X-Linked-Size", false }),
    [](const ::testing::TestParamInfo<FaultCase>& info) {
        std::string name = info.param.fault;
        for (char& ch : name)
            if (ch == '-')
                ch = '_';
        return name;
    });

// Cancelling from another thread ends a transfer that is waiting on a stalled server at once,
// long before the stall timeout.
TEST_F(HubTest, CancelFromAnotherThread)
{
    HubEmulator hub(kRepo, files, root / "emulator", "stall");
    HubOptions o = options(hub);
    o.stallTimeout = std::chrono::seconds(60);
    std::stop_source cancel;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        cancel.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    try {
        HubClient(o).download(kRepo, "main", {}, cancel.get_token());
        ADD_FAILURE() << "expected a cancellation";
    } catch (const HubError& e) {
        EXPECT_EQ(e.kind(), HubError::Kind::Cancelled) << e.what();
    }
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// Not enough room for a file: a clear error before its first byte, naming the file and sizes.
TEST_F(HubTest, FreeSpaceIsCheckedBeforeAFile)
{
    HubEmulator hub(kRepo, files, root / "emulator");
    HubOptions o = options(hub);
    o.freeSpaceMargin = std::uint64_t(1) << 62; // more than any disk
    try {
        HubClient(o).download(kRepo);
        FAIL() << "expected a disk space error";
    } catch (const HubError& e) {
        EXPECT_EQ(e.kind(), HubError::Kind::Disk);
        EXPECT_NE(std::string(e.what()).find("not enough free disk space for config.json"), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(countOf(hub.log(), "/resolve/"), 0);
}

TEST_F(HubTest, ResumedDownloadAsksForTheRestOnly)
{
    HubEmulator hub(kRepo, files, root / "emulator", "drop");
    HubClient client(options(hub));
    EXPECT_THROW(client.download(kRepo), HubError);
    const fs::path partial = models / "test-owner--Tiny-Model-4bit" / hub.commit() / "model.safetensors.partial";
    ASSERT_TRUE(fs::exists(partial));
    const auto kept = fs::file_size(partial);
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, kWeightsBytes);
    expectCompleteCopy(client.download(kRepo));
    EXPECT_NE(hub.log().find("range=bytes=" + std::to_string(kept) + "-"), std::string::npos) << hub.log();
}

TEST_F(HubTest, TheTokenStaysWithTheHub)
{
    HubEmulator hub(kRepo, files, root / "emulator", "auth-redirect");
    HubOptions o = options(hub);
    o.accessToken = "hf_secret_for_the_hub_only";
    expectCompleteCopy(HubClient(o).download(kRepo));
    const std::string log = hub.log();
    EXPECT_NE(log.find("hub GET /api/models/" + kRepo + "/revision/main?blobs=true auth=yes"), std::string::npos) << log;
    EXPECT_EQ(countOf(log, "cdn GET"), 1) << log;
    for (std::size_t at = log.find("cdn GET"); at != std::string::npos; at = log.find("cdn GET", at + 1))
        EXPECT_EQ(log.compare(log.find("auth=", at), 7, "auth=no"), 0) << log;
}

TEST_F(HubTest, NamesAndLinksThatLeaveTheFolderAreRefused)
{
    for (const std::string bad : { "owner", "../x/y", "owner/../y", "a/b/c", "/abs/x", "o--x/y", "" })
        EXPECT_THROW(HubClient::checkRepoId(bad), HubError) << bad;
    HubClient::checkRepoId(kRepo);

    // A link planted where a model file goes is not written through.
    writeFile(files / "sub" / "extra.json", "{}");
    HubEmulator hub(kRepo, files, root / "emulator");
    const fs::path snapshot = models / "test-owner--Tiny-Model-4bit" / hub.commit();
    fs::create_directories(snapshot);
    fs::create_directories(root / "elsewhere");
    fs::create_directory_symlink(root / "elsewhere", snapshot / "sub");
    HubOptions o = options(hub);
    try {
        HubClient(o).download(kRepo);
        FAIL() << "wrote through a symbolic link";
    } catch (const HubError& e) {
        EXPECT_NE(std::string(e.what()).find("symbolic link"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(fs::is_empty(root / "elsewhere"));
}

// Sets environment variables for one scope and restores what was there.
class ScopedEnv {
public:
    explicit ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> values)
    {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name.c_str());
            m_saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
            set(name, value);
        }
    }
    ~ScopedEnv()
    {
        for (const auto& [name, value] : m_saved)
            set(name, value);
    }

private:
    static void set(const std::string& name, const std::optional<std::string>& value)
    {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    std::map<std::string, std::optional<std::string>> m_saved;
};

// A well-formed safetensors file of one U8 tensor of `bytes` bytes.
std::string safetensors(std::size_t bytes)
{
    std::string header = R"({"w":{"dtype":"U8","shape":[)" + std::to_string(bytes) + R"(],"data_offsets":[0,)"
        + std::to_string(bytes) + "]}}";
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i)
        out[std::size_t(i)] = char((header.size() >> (8 * i)) & 0xff);
    std::mt19937 random(11);
    std::string data(bytes, '\0');
    for (char& c : data)
        c = char(random());
    return out + header + data;
}

// Lays out `source`'s files as a Hugging Face cache holds a repository: blobs, a snapshot of
// links to them, refs/main naming the commit.
void makeSharedCache(const fs::path& cache, const std::string& commit, const fs::path& source)
{
    const fs::path repo = cache / "models--test-owner--Tiny-Model-4bit";
    int n = 0;
    for (const auto& entry : fs::directory_iterator(source)) {
        const std::string blob = "blob" + std::to_string(n++);
        fs::create_directories(repo / "blobs");
        fs::copy_file(entry.path(), repo / "blobs" / blob);
        fs::create_directories(repo / "snapshots" / commit);
        fs::create_symlink("../../blobs/" + blob, repo / "snapshots" / commit / entry.path().filename());
    }
    writeFile(repo / "refs" / "main", commit);
}

// Bytes of regular files under `dir` (links not followed): what a copy costs on disk.
std::uint64_t regularBytes(const fs::path& dir)
{
    std::uint64_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file() && !entry.is_symlink())
            total += entry.file_size();
    return total;
}

TEST_F(HubTest, EnvironmentConventions)
{
    const HubOptions explicitOptions = [] {
        HubOptions o;
        o.endpoint = "https://explicit.example";
        o.sharedCache = "/explicit/cache";
        return o;
    }();
    {
        ScopedEnv env({ { "HF_ENDPOINT", "https://mirror.example" }, { "HF_HUB_OFFLINE", "1" },
            { "HF_HUB_CACHE", "/hub/cache" }, { "HF_HOME", "/hf/home" }, { "HOME", "/home/u" } });
        const HubOptions o = HubClient::withEnvironment({});
        EXPECT_EQ(o.endpoint, "https://mirror.example");
        EXPECT_TRUE(o.offline);
        EXPECT_EQ(o.sharedCache, "/hub/cache");
        // What the caller set stays.
        const HubOptions kept = HubClient::withEnvironment(explicitOptions);
        EXPECT_EQ(kept.endpoint, "https://explicit.example");
        EXPECT_EQ(kept.sharedCache, "/explicit/cache");
    }
    {
        ScopedEnv env({ { "HF_ENDPOINT", std::nullopt }, { "HF_HUB_OFFLINE", "0" }, { "HF_HUB_CACHE", std::nullopt },
            { "HF_HOME", "/hf/home" }, { "HOME", "/home/u" } });
        const HubOptions o = HubClient::withEnvironment({});
        EXPECT_EQ(o.endpoint, "");
        EXPECT_EQ(HubClient(o).options().endpoint, HubClient::defaultEndpoint());
        EXPECT_FALSE(o.offline);
        EXPECT_EQ(o.sharedCache, "/hf/home/hub");
    }
    for (const char* on : { "1", "true", "YES", "On" }) {
        ScopedEnv env({ { "HF_HUB_OFFLINE", on }, { "HF_HUB_CACHE", std::nullopt }, { "HF_HOME", std::nullopt },
            { "HOME", "/home/u" } });
        const HubOptions o = HubClient::withEnvironment({});
        EXPECT_TRUE(o.offline) << on;
        EXPECT_EQ(o.sharedCache, "/home/u/.cache/huggingface/hub");
    }
    for (const char* off : { "", "0", "false", "no" }) {
        ScopedEnv env({ { "HF_HUB_OFFLINE", off } });
        EXPECT_FALSE(HubClient::withEnvironment({}).offline) << off;
    }
}

// HF_ENDPOINT names the hub (a mirror): everything comes from there.
TEST_F(HubTest, HfEndpointNamesTheHub)
{
    HubEmulator hub(kRepo, files, root / "emulator");
    ScopedEnv env({ { "HF_ENDPOINT", hub.endpoint() }, { "HF_HUB_OFFLINE", std::nullopt } });
    HubOptions o = options(hub);
    o.endpoint.clear();
    const auto snapshot = HubClient(HubClient::withEnvironment(o)).download(kRepo);
    EXPECT_FALSE(snapshot.offline);
    expectCompleteCopy(snapshot);
    EXPECT_NE(hub.log().find("hub GET /api/models/" + kRepo + "/revision/main?blobs=true"), std::string::npos);
}

// HF_HUB_OFFLINE: not one request, a complete copy or an error saying why.
TEST_F(HubTest, HfHubOfflineSendsNoRequest)
{
    HubEmulator hub(kRepo, files, root / "emulator");
    HubOptions o = options(hub);
    o.sharedCache = root / "no-cache";
    {
        ScopedEnv env({ { "HF_HUB_OFFLINE", "1" } });
        try {
            HubClient(HubClient::withEnvironment(o)).download(kRepo);
            FAIL() << "no copy, offline: expected an error";
        } catch (const HubError& e) {
            EXPECT_EQ(e.kind(), HubError::Kind::Network);
            EXPECT_NE(std::string(e.what()).find("HF_HUB_OFFLINE"), std::string::npos) << e.what();
        }
        EXPECT_EQ(hub.log(), "");
    }
    const auto online = HubClient(o).download(kRepo);
    const std::string log = hub.log();
    ScopedEnv env({ { "HF_HUB_OFFLINE", "1" } });
    const auto offline = HubClient(HubClient::withEnvironment(o)).download(kRepo);
    EXPECT_TRUE(offline.offline);
    EXPECT_EQ(offline.directory, online.directory);
    EXPECT_NE(offline.offlineReason.find("HF_HUB_OFFLINE"), std::string::npos) << offline.offlineReason;
    EXPECT_EQ(hub.log(), log);
}

// A copy in the Hugging Face cache serves with the hub down: linked into the models folder, so
// the weights are on disk once; trusted by size, so a cut file is not used.
TEST_F(HubTest, SharedCacheCopyServesWithTheHubDown)
{
    writeFile(files / "model.safetensors", safetensors(kWeightsBytes));
    const std::string commit(40, 'c');
    const fs::path cache = root / "hf-cache";
    makeSharedCache(cache, commit, files);
    const std::uint64_t cacheBytes = regularBytes(cache);

    HubOptions o;
    o.endpoint = "http://127.0.0.1:9"; // nothing listens
    o.modelsDir = models;
    o.sharedCache = cache;
    const auto snapshot = HubClient(o).download(kRepo);
    EXPECT_TRUE(snapshot.offline);
    EXPECT_EQ(snapshot.commit, commit);
    EXPECT_EQ(snapshot.directory, models / "test-owner--Tiny-Model-4bit" / commit);
    EXPECT_TRUE(fs::is_symlink(snapshot.directory / "model.safetensors"));
    for (const char* name : { "model.safetensors", "config.json", "tokenizer.json" })
        EXPECT_EQ(readFile(snapshot.directory / name), readFile(files / name)) << name;
    EXPECT_FALSE(fs::exists(snapshot.directory / "README.md"));
    EXPECT_LT(regularBytes(models), 4096u) << "a second copy was made";
    EXPECT_EQ(regularBytes(cache), cacheBytes);
    // Later runs find it as their own complete copy.
    ASSERT_TRUE(HubClient(o).localSnapshot(kRepo).has_value());
    EXPECT_EQ(HubClient(o).download(kRepo).directory, snapshot.directory);

    // A cache copy whose weights are cut short is not used.
    fs::remove_all(models);
    fs::resize_file(fs::canonical(cache / "models--test-owner--Tiny-Model-4bit" / "snapshots" / commit
                        / "model.safetensors"),
        kWeightsBytes / 2);
    EXPECT_THROW(HubClient(o).download(kRepo), HubError);
}

// With the hub up, a cache copy of the listed commit is verified against the listing (size and
// SHA-256) and linked instead of downloaded; one that does not match is downloaded as usual.
TEST_F(HubTest, SharedCacheCopyIsVerifiedAgainstTheListing)
{
    HubEmulator hub(kRepo, files, root / "emulator");
    const fs::path cache = root / "hf-cache";
    makeSharedCache(cache, hub.commit(), files);
    HubOptions o = options(hub);
    o.sharedCache = cache;
    const auto snapshot = HubClient(o).download(kRepo);
    EXPECT_FALSE(snapshot.offline);
    EXPECT_EQ(snapshot.downloadedBytes, 0u);
    EXPECT_EQ(countOf(hub.log(), "/resolve/"), 0) << hub.log();
    EXPECT_TRUE(fs::is_symlink(snapshot.directory / "model.safetensors"));
    EXPECT_LT(regularBytes(models), 4096u);
    // The same size with other bytes: the link goes, the file is fetched.
    const fs::path blob = fs::canonical(cache / "models--test-owner--Tiny-Model-4bit" / "snapshots" / hub.commit()
        / "model.safetensors");
    std::string bytes = readFile(blob);
    bytes[100] ^= 0x55;
    writeFile(blob, bytes);
    const auto again = HubClient(o).download(kRepo);
    expectCompleteCopy(again);
    EXPECT_FALSE(fs::is_symlink(again.directory / "model.safetensors"));
    EXPECT_EQ(countOf(hub.log(), "cdn GET"), 1) << hub.log();
}

// The proxy variables reach libcurl: a hub name that does not resolve is reached through the
// proxy (the emulator's hub port answers proxy requests too).
TEST_F(HubTest, ProxyVariablesAreHonoured)
{
    HubEmulator hub(kRepo, files, root / "emulator");
    ScopedEnv env({ { "http_proxy", hub.endpoint() }, { "no_proxy", std::nullopt }, { "NO_PROXY", std::nullopt } });
    HubOptions o = options(hub);
    o.endpoint = "http://hub.invalid";
    const auto snapshot = HubClient(o).download(kRepo);
    expectCompleteCopy(snapshot);
    EXPECT_NE(hub.log().find("hub GET http://hub.invalid/api/models/" + kRepo), std::string::npos) << hub.log();
}

// The packed weights stand in for the verified download: recorded in the manifest with their own
// size and checksum, the download removed, the copy complete online and offline; when the
// replacement is damaged or its reader discards it, the download is fetched again.
TEST_F(HubTest, AReplacedDownloadServesAndIsFetchedAgainWhenItsReplacementGoes)
{
    HubEmulator hub(kRepo, files, root / "emulator");
    HubOptions o = options(hub);
    o.sharedCache = root / "no-cache";
    HubClient client(o);
    const fs::path manifest = models / "test-owner--Tiny-Model-4bit" / (hub.commit() + ".manifest.json");

    struct Case {
        const char* name;
        std::function<void(const orisona::HubSnapshot&)> damage;
    };
    const Case cases[] = {
        { "cut short", [](const orisona::HubSnapshot& s) { fs::resize_file(s.directory / "model.orisona-packed", 1000); } },
        { "removed", [](const orisona::HubSnapshot& s) { fs::remove(s.directory / "model.orisona-packed"); } },
        { "rewritten", [](const orisona::HubSnapshot& s) {
             writeFile(s.directory / "model.orisona-packed", std::string(4096, 'x'));
         } },
        { "discarded by its reader",
            [&](const orisona::HubSnapshot& s) { client.discardReplacement(kRepo, s.commit, "model.safetensors"); } },
    };
    int fetches = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto snapshot = client.download(kRepo);
        expectCompleteCopy(snapshot);
        ++fetches;
        EXPECT_EQ(countOf(hub.log(), "cdn GET"), fetches);

        writeFile(snapshot.directory / "model.orisona-packed", std::string(4096, 'p'));
        EXPECT_FALSE(client.replaceFile(kRepo, snapshot.commit, "missing.safetensors", "model.orisona-packed", "ab", packed(snapshot)));
        EXPECT_FALSE(client.replaceFile(kRepo, snapshot.commit, "model.safetensors", "none.packed", "ab", packed(snapshot)));
        EXPECT_FALSE(client.replaceFile(kRepo, snapshot.commit, "model.safetensors", "model.orisona-packed", "ab",
            orisona::FileStamp { 1, 2, 4096, {} }))
            << "not the file that was checked";
        ASSERT_TRUE(client.replaceFile(
            kRepo, snapshot.commit, "model.safetensors", "model.orisona-packed", "00c0ffee", packed(snapshot)));
        EXPECT_FALSE(fs::exists(snapshot.directory / "model.safetensors"));
        const std::string recorded = readFile(manifest);
        EXPECT_NE(recorded.find(R"("name":"model.safetensors","size":)" + std::to_string(kWeightsBytes)), std::string::npos)
            << recorded;
        EXPECT_NE(recorded.find(R"("replacedBy":{"name":"model.orisona-packed","size":4096,"checksum":"00c0ffee")"),
            std::string::npos)
            << recorded;
        EXPECT_FALSE(client.replaceFile(
            kRepo, snapshot.commit, "model.safetensors", "model.orisona-packed", "00c0ffee", packed(snapshot)))
            << "replaced twice";

        // Complete: online nothing is fetched, offline (both ways) it serves.
        const auto again = client.download(kRepo);
        EXPECT_FALSE(again.offline);
        EXPECT_EQ(again.downloadedBytes, 0u);
        EXPECT_EQ(countOf(hub.log(), "cdn GET"), fetches);
        EXPECT_FALSE(fs::exists(snapshot.directory / "model.safetensors"));
        EXPECT_EQ(readFile(snapshot.directory / "model.orisona-packed"), std::string(4096, 'p'));
        {
            ScopedEnv env({ { "HF_HUB_OFFLINE", "1" } });
            const std::string before = hub.log();
            const auto offline = HubClient(HubClient::withEnvironment(o)).download(kRepo);
            EXPECT_TRUE(offline.offline);
            EXPECT_EQ(offline.directory, snapshot.directory);
            EXPECT_EQ(hub.log(), before);
        }
        HubOptions unreachable = o;
        unreachable.endpoint = "http://127.0.0.1:9";
        EXPECT_EQ(HubClient(unreachable).download(kRepo).directory, snapshot.directory);

        c.damage(snapshot);
        EXPECT_FALSE(client.localSnapshot(kRepo).has_value());
        EXPECT_THROW(HubClient(unreachable).download(kRepo), HubError) << "a damaged replacement does not serve";
    }
    // The last case is fetched again like the others.
    expectCompleteCopy(client.download(kRepo));
    EXPECT_EQ(countOf(hub.log(), "cdn GET"), fetches + 1);
    EXPECT_FALSE(fs::exists(client.download(kRepo).directory / "model.orisona-packed"));
}

// A copy linked from the Hugging Face cache: once verified against the listing, its packed form
// replaces our link (the cache's file stays, it is not ours); trusted by size only, it is not
// replaced until the hub confirms it.
TEST_F(HubTest, SharedCacheFileIsReplacedOnlyOnceVerified)
{
    writeFile(files / "model.safetensors", safetensors(kWeightsBytes));
    const fs::path cache = root / "hf-cache";
    std::string commit;
    {
        HubEmulator probe(kRepo, files, root / "probe");
        commit = probe.commit();
    }
    makeSharedCache(cache, commit, files);
    const fs::path blob = fs::canonical(
        cache / "models--test-owner--Tiny-Model-4bit" / "snapshots" / commit / "model.safetensors");

    HubOptions offline;
    offline.endpoint = "http://127.0.0.1:9";
    offline.modelsDir = models;
    offline.sharedCache = cache;
    const auto linked = HubClient(offline).download(kRepo);
    ASSERT_EQ(linked.commit, commit);
    writeFile(linked.directory / "model.orisona-packed", std::string(4096, 'p'));
    EXPECT_FALSE(HubClient(offline).replaceFile(kRepo, commit, "model.safetensors", "model.orisona-packed", "ab",
        stamp(linked.directory / "model.orisona-packed")));
    EXPECT_TRUE(fs::is_symlink(linked.directory / "model.safetensors"));

    HubEmulator hub(kRepo, files, root / "emulator");
    ASSERT_EQ(hub.commit(), commit);
    HubOptions online = options(hub);
    online.sharedCache = cache;
    HubClient client(online);
    const auto verified = client.download(kRepo);
    EXPECT_EQ(countOf(hub.log(), "/resolve/"), 0) << hub.log();
    ASSERT_TRUE(fs::is_symlink(verified.directory / "model.safetensors"));
    EXPECT_TRUE(client.replaceFile(kRepo, commit, "model.safetensors", "model.orisona-packed", "ab",
        stamp(verified.directory / "model.orisona-packed")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(verified.directory / "model.safetensors")));
    EXPECT_EQ(readFile(blob), readFile(files / "model.safetensors")) << "the cache's file is not ours to remove";
    // Ours now: it serves without the cache's weights.
    fs::remove(blob);
    EXPECT_EQ(HubClient(offline).download(kRepo).directory, verified.directory);
    EXPECT_EQ(client.download(kRepo).downloadedBytes, 0u);
}

// A replacement whose time changed (touch, a copy without -p, a restore) with its size kept is
// read in full by its maker's checker: still the recorded file, it serves with its new time,
// online and offline, and nothing is fetched; one that fails the check is removed and the
// download fetched again; one the checker cannot judge (another version's) and one without a
// checker are left where they are, and the download is fetched beside them.
TEST_F(HubTest, AReplacementWithANewTimeIsCheckedNotDiscarded)
{
    struct Case {
        const char* name;
        bool checker;
        char content; // what the replacement holds afterwards ('p': what was recorded)
        bool serves; // trusted without a fetch
        bool kept; // still there after the next download
    };
    const Case cases[] = {
        { "same bytes, new time", true, 'p', true, true },
        { "other bytes of the same size", true, 'x', false, false },
        { "a form the checker cannot read", true, 'n', false, true },
        { "same bytes, no checker", false, 'p', false, true },
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(models);
        HubEmulator hub(kRepo, files, root / ("emulator-" + std::to_string(++round)));
        int checks = 0;
        HubOptions o = options(hub);
        o.sharedCache = root / "no-cache";
        if (c.checker)
            o.checkReplacement = [&](const fs::path& path, std::stop_token) {
                ++checks;
                orisona::ReplacementCheck check;
                const std::string bytes = readFile(path);
                if (bytes == std::string(4096, 'n'))
                    return check;
                if (bytes != std::string(4096, 'p')) {
                    check.verdict = orisona::ReplacementCheck::Verdict::Damaged;
                    return check;
                }
                check.verdict = orisona::ReplacementCheck::Verdict::Sound;
                check.checksum = "00c0ffee";
                check.stamp = stamp(path);
                return check;
            };
        HubClient client(o);
        const auto snapshot = client.download(kRepo);
        const fs::path replacement = snapshot.directory / "model.orisona-packed";
        writeFile(replacement, std::string(4096, 'p'));
        ASSERT_TRUE(
            client.replaceFile(kRepo, snapshot.commit, "model.safetensors", "model.orisona-packed", "00c0ffee", packed(snapshot)));

        const auto recorded = fs::last_write_time(replacement);
        writeFile(replacement, std::string(4096, c.content));
        fs::last_write_time(replacement, recorded + std::chrono::hours(1));
        const orisona::FileStamp changed = packed(snapshot);

        HubOptions unreachable = o;
        unreachable.endpoint = "http://127.0.0.1:9";
        if (c.serves) {
            const auto offline = HubClient(unreachable).download(kRepo);
            EXPECT_TRUE(offline.offline);
            EXPECT_EQ(offline.directory, snapshot.directory);
            EXPECT_EQ(checks, 1);
            // Recorded with the new time: not read again.
            EXPECT_EQ(HubClient(unreachable).download(kRepo).directory, snapshot.directory);
            EXPECT_EQ(client.download(kRepo).downloadedBytes, 0u);
            EXPECT_EQ(checks, 1);
            EXPECT_EQ(countOf(hub.log(), "cdn GET"), 1);
            EXPECT_FALSE(fs::exists(snapshot.directory / "model.safetensors"));
        } else {
            EXPECT_THROW(HubClient(unreachable).download(kRepo), HubError);
            expectCompleteCopy(client.download(kRepo));
            EXPECT_EQ(countOf(hub.log(), "cdn GET"), 2);
        }
        EXPECT_EQ(fs::exists(replacement), c.kept);
        if (c.kept) {
            EXPECT_EQ(readFile(replacement), std::string(4096, c.content)) << "left as it was";
            EXPECT_TRUE(sameStamp(packed(snapshot), changed));
        }
    }
}

// A folder the new time cannot be recorded in (read-only, restored from a backup): a
// replacement with a new time that checks sound still serves, offline and online, and is left
// as it is.
TEST_F(HubTest, ASoundReplacementWithANewTimeServesWhereNothingCanBeRecorded)
{
    HubEmulator hub(kRepo, files, root / "emulator");
    HubOptions o = options(hub);
    o.sharedCache = root / "no-cache";
    int checks = 0;
    o.checkReplacement = [&](const fs::path& path, std::stop_token) {
        ++checks;
        orisona::ReplacementCheck check;
        check.verdict = orisona::ReplacementCheck::Verdict::Sound;
        check.checksum = "00c0ffee";
        check.stamp = stamp(path);
        return check;
    };
    const auto snapshot = HubClient(o).download(kRepo);
    const fs::path replacement = snapshot.directory / "model.orisona-packed";
    writeFile(replacement, std::string(4096, 'p'));
    ASSERT_TRUE(HubClient(o).replaceFile(
        kRepo, snapshot.commit, "model.safetensors", "model.orisona-packed", "00c0ffee", packed(snapshot)));
    fs::last_write_time(replacement, fs::last_write_time(replacement) + std::chrono::hours(1));

    // The lock cannot be taken (as in a folder this user may not write: root may write any).
    const fs::path lockPath = models / "test-owner--Tiny-Model-4bit" / ".lock";
    fs::remove(lockPath);
    fs::create_directory(lockPath);
    const std::string manifestBefore
        = readFile(models / "test-owner--Tiny-Model-4bit" / (snapshot.commit + ".manifest.json"));

    HubOptions offline = o;
    offline.offline = true;
    // Offline, and online with the hub listing the same commit: nothing to fetch, so the copy
    // serves as it stands (the walk that would take the lock is not needed).
    for (const HubOptions& round : { offline, o }) {
        SCOPED_TRACE(round.offline ? "offline" : "online");
        try {
            const auto copy = HubClient(round).download(kRepo);
            EXPECT_EQ(copy.directory, snapshot.directory);
            EXPECT_EQ(copy.commit, snapshot.commit);
        } catch (const HubError& e) {
            ADD_FAILURE() << "a sound copy did not serve: " << e.what();
        }
    }
    EXPECT_EQ(countOf(hub.log(), "cdn GET"), 1) << "fetched once, at first";
    EXPECT_EQ(checks, 2);
    EXPECT_EQ(readFile(replacement), std::string(4096, 'p'));
    EXPECT_EQ(readFile(models / "test-owner--Tiny-Model-4bit" / (snapshot.commit + ".manifest.json")),
        manifestBefore);
}

// Waiting for the repository's lock, held by another process (orisona-llm download), ends
// when stop is requested: quitting the app does not wait for the other download to end.
TEST_F(HubTest, WaitingForTheLockEndsWhenStopIsRequested)
{
    HubEmulator hub(kRepo, files, root / "emulator");
    HubClient client(options(hub));
    const auto snapshot = client.download(kRepo);
    writeFile(snapshot.directory / "model.orisona-packed", std::string(4096, 'p'));
    const fs::path lockPath = models / "test-owner--Tiny-Model-4bit" / ".lock";
    const int other = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);

    std::stop_source stop;
    std::promise<std::string> ended;
    std::thread waiting([&] {
        try {
            client.discardReplacement(kRepo, snapshot.commit, "model.safetensors", stop.get_token());
            ended.set_value("returned");
        } catch (const HubError& e) {
            ended.set_value(e.kind() == HubError::Kind::Cancelled ? "cancelled" : e.what());
        }
    });
    stop.request_stop();
    EXPECT_EQ(ended.get_future().get(), "cancelled");
    waiting.join();
    try {
        client.replaceFile(kRepo, snapshot.commit, "model.safetensors", "model.orisona-packed", "00c0ffee",
            packed(snapshot), stop.get_token());
        ADD_FAILURE() << "replaced while another process holds the lock";
    } catch (const HubError& e) {
        EXPECT_EQ(e.kind(), HubError::Kind::Cancelled) << e.what();
    }
    ::close(other);
    EXPECT_TRUE(fs::exists(snapshot.directory / "model.safetensors")) << "nothing changed";
    EXPECT_TRUE(
        client.replaceFile(kRepo, snapshot.commit, "model.safetensors", "model.orisona-packed", "00c0ffee", packed(snapshot)));
}

} // namespace
