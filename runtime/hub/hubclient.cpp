#include "orisona/hub.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef ORISONA_HUB_ENDPOINT
#define ORISONA_HUB_ENDPOINT "https://huggingface.co"
#endif

namespace fs = std::filesystem;

namespace orisona {
namespace {

using Kind = HubError::Kind;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::size_t kMaxErrorBody = 512;
constexpr std::size_t kMaxNameLength = 255;
constexpr std::uint64_t kMaxManifestBytes = 1 << 20;
constexpr const char* kManifestSuffix = ".manifest.json";
constexpr const char* kPartialSuffix = ".partial";

std::string describeBytes(std::uint64_t bytes)
{
    char text[32];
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

// A strict non-negative decimal, no sign, no spaces, no overflow.
std::optional<std::uint64_t> parseDecimal(std::string_view s)
{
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

// Percent-encodes one path segment (RFC 3986 unreserved characters stay).
std::string encodeSegment(std::string_view s)
{
    std::string out;
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
            || c == '_' || c == '~') {
            out += char(c);
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

std::string encodePath(std::string_view path)
{
    std::string out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        out += encodeSegment(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos)
            return out;
        out += '/';
        start = slash + 1;
    }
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
        const std::string_view part = std::string_view(name).substr(start, slash == std::string::npos ? slash : slash - start);
        if (part.empty() || part == "." || part == "..")
            refuse("not a plain relative path");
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

void throwIfCancelled(const std::atomic<bool>* cancel)
{
    if (cancel && cancel->load(std::memory_order_relaxed))
        throw HubError(Kind::Cancelled, "the download was cancelled");
}

std::once_flag g_curlInit;

struct CurlHandle {
    CURL* curl;
    CurlHandle()
    {
        std::call_once(g_curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        curl = curl_easy_init();
        if (!curl)
            throw HubError(Kind::Network, "could not start an HTTP transfer (libcurl)");
    }
    ~CurlHandle() { curl_easy_cleanup(curl); }
};

struct Origin {
    std::string scheme, host, port;
    bool operator==(const Origin&) const = default;
};

Origin originOf(const std::string& url)
{
    Origin o;
    CURLU* u = curl_url();
    if (u && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* part = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
            o.scheme = lower(part);
            curl_free(part);
        }
        if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
            o.host = lower(part);
            curl_free(part);
        }
        if (curl_url_get(u, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            o.port = part;
            curl_free(part);
        }
    }
    curl_url_cleanup(u);
    return o;
}

struct Response {
    long status = 0;
    std::map<std::string, std::string> headers; // lower-case names, of the last response
    std::string redirect; // absolute target of a 3xx
    std::string errorBody; // start of a non-2xx body
};

// One HTTP GET without following redirects. `sink` receives the body of a 2xx answer; it returns
// false to abort (and then has set `sinkError`).
class Request {
public:
    using Sink = std::function<bool(const char* data, std::size_t size, const Response& response)>;

    Request(const HubOptions& options, const std::atomic<bool>* cancel)
        : m_options(options)
        , m_cancel(cancel)
    {
    }

    std::function<void(std::uint64_t now)> onBytes; // body bytes received so far in this response
    std::string sinkError;
    Kind sinkErrorKind = Kind::Protocol;

    Response get(const std::string& url, const std::vector<std::string>& extraHeaders, const Sink& sink)
    {
        CurlHandle handle;
        CURL* c = handle.curl;
        m_response = {};
        m_sink = &sink;
        m_headerBytes = 0;
        m_headerOverflow = false;
        sinkError.clear();
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!m_options.caFile.empty())
            curl_easy_setopt(c, CURLOPT_CAINFO, m_options.caFile.c_str());
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(m_options.connectTimeout.count()));
        // No byte for stallTimeout: curl measures the average speed over that window.
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, long(m_options.stallTimeout.count() / 1000)));
        curl_easy_setopt(c, CURLOPT_USERAGENT, "OrisonaDesk-hub/1");
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Request::onHeader);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Request::onWrite);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Request::onProgress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
        char errorBuffer[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
        curl_slist* headers = nullptr;
        for (const auto& h : extraHeaders)
            headers = curl_slist_append(headers, h.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
        m_curl = c;
        const CURLcode rc = curl_easy_perform(c);
        curl_slist_free_all(headers);
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &m_response.status);
        if (rc != CURLE_OK) {
            if (m_cancel && m_cancel->load())
                throw HubError(Kind::Cancelled, "the download was cancelled");
            if (!sinkError.empty())
                throw HubError(sinkErrorKind, sinkError);
            if (m_headerOverflow)
                throw HubError(Kind::Protocol, "the answer of " + url + " has more than 64 KiB of headers");
            const std::string detail = errorBuffer[0] ? std::string(errorBuffer) : curl_easy_strerror(rc);
            if (rc == CURLE_OPERATION_TIMEDOUT)
                throw HubError(Kind::Network, "no data from " + url + " for too long (" + detail + ")");
            throw HubError(Kind::Network, "cannot reach " + url + ": " + detail);
        }
        if (m_response.status >= 300 && m_response.status < 400) {
            char* target = nullptr;
            if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target)
                m_response.redirect = target;
        }
        return std::move(m_response);
    }

private:
    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self)
    {
        auto* r = static_cast<Request*>(self);
        const std::size_t n = size * count;
        r->m_headerBytes += n;
        if (r->m_headerBytes > kMaxHeaderBytes) {
            r->m_headerOverflow = true;
            return 0;
        }
        std::string_view line(data, n);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.remove_suffix(1);
        if (line.starts_with("HTTP/")) {
            r->m_response.headers.clear(); // a new response (after 100 Continue)
            return n;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0)
            return n;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        r->m_response.headers[lower(std::string(line.substr(0, colon)))] = std::string(value);
        return n;
    }

    static std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* self)
    {
        auto* r = static_cast<Request*>(self);
        const std::size_t n = size * count;
        long status = 0;
        curl_easy_getinfo(r->m_curl, CURLINFO_RESPONSE_CODE, &status);
        r->m_response.status = status;
        if (status < 200 || status >= 300) {
            if (r->m_response.errorBody.size() < kMaxErrorBody)
                r->m_response.errorBody.append(data, std::min(n, kMaxErrorBody - r->m_response.errorBody.size()));
            return n;
        }
        return (*r->m_sink)(data, n, r->m_response) ? n : 0;
    }

    static int onProgress(void* self, curl_off_t, curl_off_t now, curl_off_t, curl_off_t)
    {
        auto* r = static_cast<Request*>(self);
        if (r->m_cancel && r->m_cancel->load(std::memory_order_relaxed))
            return 1;
        if (r->onBytes)
            r->onBytes(std::uint64_t(now));
        return 0;
    }

    const HubOptions& m_options;
    const std::atomic<bool>* m_cancel;
    CURL* m_curl = nullptr;
    Response m_response;
    const Sink* m_sink = nullptr;
    std::size_t m_headerBytes = 0;
    bool m_headerOverflow = false;
};

// Follows redirects itself: at most maxRedirects, the token only to the endpoint's origin.
// Returns the final (non-3xx) response; `first` receives the first response's headers.
Response getFollowing(const HubOptions& options, const std::string& endpoint, std::string url,
    const std::vector<std::string>& headers, const std::atomic<bool>* cancel, Request& request,
    const Request::Sink& sink, Response* first = nullptr)
{
    const Origin hub = originOf(endpoint);
    for (int hop = 0;; ++hop) {
        std::vector<std::string> sent = headers;
        if (!options.accessToken.empty() && originOf(url) == hub)
            sent.push_back("Authorization: Bearer " + options.accessToken);
        Response response = request.get(url, sent, sink);
        if (hop == 0 && first)
            *first = response;
        if (response.status < 300 || response.status >= 400 || response.status == 304)
            return response;
        if (response.redirect.empty())
            throw HubError(Kind::Protocol, "HTTP " + std::to_string(response.status) + " from " + url + " without a Location");
        if (hop >= options.maxRedirects)
            throw HubError(Kind::Protocol, "more than " + std::to_string(options.maxRedirects) + " redirects from " + url);
        const Origin next = originOf(response.redirect);
        if (next.scheme != "https" && next.scheme != "http")
            throw HubError(Kind::Protocol, "a redirect to an unsupported address: " + response.redirect);
        // Once on HTTPS, never continue in the clear.
        if (originOf(url).scheme == "https" && next.scheme != "https")
            throw HubError(Kind::Protocol, "refusing a redirect from HTTPS to " + response.redirect);
        url = response.redirect;
        throwIfCancelled(cancel);
    }
}

std::string httpError(long status, const std::string& what, const std::string& url, const std::string& body)
{
    std::string message = "HTTP " + std::to_string(status) + " for " + what + " (" + url + ")";
    std::string printable;
    for (char c : body.substr(0, 200))
        printable += (c >= 0x20 && c < 0x7f) ? c : ' ';
    if (!printable.empty())
        message += ": " + printable;
    return message;
}

std::string sha256File(const fs::path& path, const std::atomic<bool>* cancel,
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
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            throw HubError(Kind::Disk, "cannot read " + path.string() + ": " + std::strerror(err));
        }
        if (n == 0)
            break;
        EVP_DigestUpdate(ctx.get(), buffer.data(), std::size_t(n));
        total += std::uint64_t(n);
        if (onBytes)
            onBytes(total);
        if (cancel && cancel->load(std::memory_order_relaxed)) {
            ::close(fd);
            throw HubError(Kind::Cancelled, "the download was cancelled");
        }
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    std::string hex;
    for (unsigned i = 0; i < length; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", digest[i]);
        hex += b;
    }
    return hex;
}

std::int64_t mtimeOf(const fs::path& p)
{
    std::error_code ec;
    const auto t = fs::last_write_time(p, ec);
    return ec ? 0 : std::int64_t(t.time_since_epoch().count());
}

// A file of the copy that was verified and then replaced by a form of it made on this machine
// (the packed weights): the entry keeps the verified file's name, size and SHA-256, and the
// replacement is trusted in its place by its own size and modification time.
struct Replacement {
    std::string name;
    std::uint64_t size = 0;
    std::string checksum; // the replacement's own checksum, as its maker states it
    std::int64_t mtime = 0;
};

struct ManifestEntry {
    std::string name;
    std::uint64_t size = 0;
    std::string sha256; // empty for a shared-cache file trusted by size (hashed when next online)
    std::int64_t mtime = 0; // of the file itself (through the link, for a linked file)
    std::string link; // for a file of the shared cache: the absolute path our symbolic link names
    std::optional<Replacement> replacedBy;
};

struct Manifest {
    std::string repo;
    std::string commit;
    bool complete = false;
    std::int64_t completedAt = 0;
    std::vector<ManifestEntry> files;

    const ManifestEntry* find(const std::string& name) const
    {
        for (const auto& f : files)
            if (f.name == name)
                return &f;
        return nullptr;
    }
};

std::optional<Manifest> readManifest(const fs::path& path)
{
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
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
    if (doc["commit"].get(s) || !isHex(s, 40))
        return std::nullopt;
    m.commit = s;
    bool complete = false;
    if (doc["complete"].get(complete))
        return std::nullopt;
    m.complete = complete;
    std::int64_t completedAt = 0;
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
        if (f["size"].get(size) || f["mtime"].get(mtime) || f["sha256"].get(s))
            return std::nullopt;
        e.size = size;
        e.mtime = mtime;
        e.sha256 = s;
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
    const fs::path tmp = path.string() + ".tmp";
    FILE* out = std::fopen(tmp.c_str(), "wb");
    if (!out)
        throw HubError(Kind::Disk, "cannot write " + tmp.string() + ": " + std::strerror(errno));
    const bool ok = std::fwrite(json.data(), 1, json.size(), out) == json.size() && std::fflush(out) == 0
        && ::fsync(fileno(out)) == 0;
    std::fclose(out);
    std::error_code ec;
    if (ok)
        fs::rename(tmp, path, ec);
    if (!ok || ec)
        throw HubError(Kind::Disk, "cannot write " + path.string());
}

// The file still has its recorded size and modification time: a regular file, or for a
// shared-cache file our link to the recorded path, leading to a regular file.
bool fileIntact(const fs::path& dir, const ManifestEntry& f)
{
    std::error_code ec;
    if (f.replacedBy) {
        // Its replacement stands in for it: our own regular file, as recorded.
        const fs::path r = dir / f.replacedBy->name;
        return fs::is_regular_file(fs::symlink_status(r, ec)) && fs::file_size(r, ec) == f.replacedBy->size && !ec
            && mtimeOf(r) == f.replacedBy->mtime;
    }
    const fs::path p = dir / f.name;
    const auto status = fs::symlink_status(p, ec);
    if (ec)
        return false;
    if (f.link.empty()) {
        if (!fs::is_regular_file(status))
            return false;
    } else if (!fs::is_symlink(status) || fs::read_symlink(p, ec) != fs::path(f.link) || ec
        || !fs::is_regular_file(fs::status(p, ec))) {
        return false;
    }
    return fs::file_size(p, ec) == f.size && !ec && mtimeOf(p) == f.mtime;
}

// Every file the manifest records is intact.
bool intact(const fs::path& dir, const Manifest& m)
{
    return std::all_of(m.files.begin(), m.files.end(), [&](const ManifestEntry& f) { return fileIntact(dir, f); });
}

// The folder of `repo` in a Hugging Face cache: models--<owner>--<name>.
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

// Refuses a path whose existing components below `root` include a symbolic link.
void checkNoLinks(const fs::path& root, const std::string& name)
{
    fs::path p = root;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = name.find('/', start);
        p /= name.substr(start, slash == std::string::npos ? slash : slash - start);
        std::error_code ec;
        if (fs::is_symlink(fs::symlink_status(p, ec)))
            throw HubError(Kind::Protocol, "refusing to write through the symbolic link " + p.string());
        if (slash == std::string::npos)
            return;
        start = slash + 1;
    }
}

// An exclusive lock on the repository's folder, so two processes never write the same partial
// file. Waits (checking `cancel`) while another process downloads.
class RepoLock {
public:
    RepoLock(const fs::path& dir, const std::atomic<bool>* cancel)
    {
        const fs::path path = dir / ".lock";
        m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (m_fd < 0)
            throw HubError(Kind::Disk, "cannot create " + path.string() + ": " + std::strerror(errno));
        while (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) {
                ::close(m_fd);
                throw HubError(Kind::Disk, "cannot lock " + path.string() + ": " + std::strerror(errno));
            }
            if (cancel && cancel->load()) {
                ::close(m_fd);
                throw HubError(Kind::Cancelled, "the download was cancelled");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ~RepoLock() { ::close(m_fd); }
    RepoLock(const RepoLock&) = delete;
    RepoLock& operator=(const RepoLock&) = delete;

private:
    int m_fd = -1;
};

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

} // namespace

HubClient::HubClient(HubOptions options)
    : m_options(std::move(options))
{
    if (m_options.endpoint.empty())
        m_options.endpoint = defaultEndpoint();
    while (!m_options.endpoint.empty() && m_options.endpoint.back() == '/')
        m_options.endpoint.pop_back();
}

HubClient::~HubClient() = default;

std::string HubClient::defaultEndpoint()
{
    return ORISONA_HUB_ENDPOINT;
}

HubOptions HubClient::withEnvironment(HubOptions options)
{
    auto env = [](const char* name) -> std::string {
        const char* v = std::getenv(name);
        return v ? std::string(v) : std::string();
    };
    if (options.endpoint.empty())
        options.endpoint = env("HF_ENDPOINT");
    const std::string offline = lower(env("HF_HUB_OFFLINE"));
    if (offline == "1" || offline == "true" || offline == "yes" || offline == "on")
        options.offline = true;
    if (options.sharedCache.empty()) {
        if (const std::string cache = env("HF_HUB_CACHE"); !cache.empty())
            options.sharedCache = cache;
        else if (const std::string home = env("HF_HOME"); !home.empty())
            options.sharedCache = fs::path(home) / "hub";
        else if (const std::string user = env("HOME"); !user.empty())
            options.sharedCache = fs::path(user) / ".cache" / "huggingface" / "hub";
    }
    return options;
}

std::optional<HubSnapshot> HubClient::linkSharedCopy(
    const std::string& repo, const std::string& revision, const std::atomic<bool>* cancel) const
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
    return HubSnapshot { snapshotDir, commit, true, {}, 0 };
}

bool HubClient::isModelFile(const std::string& name)
{
    return name.ends_with(".json") || name.ends_with(".safetensors");
}

void HubClient::checkRepoId(const std::string& repo)
{
    const std::size_t slash = repo.find('/');
    auto plain = [](std::string_view part) {
        return !part.empty() && part.size() <= 96 && part != "." && part != ".." && !part.starts_with('-')
            && part.find("--") == std::string_view::npos
            && std::all_of(part.begin(), part.end(), [](char c) {
                   return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
                       || c == '_' || c == '.';
               });
    };
    if (slash == std::string::npos || !plain(std::string_view(repo).substr(0, slash))
        || !plain(std::string_view(repo).substr(slash + 1)))
        throw HubError(Kind::Protocol, "\"" + jsonEscape(repo.substr(0, 200))
                + "\" is not a repository id of the form owner/name (letters, digits, '-', '_', '.')");
}

fs::path HubClient::repoDirectory(const std::string& repo) const
{
    checkRepoId(repo);
    const std::size_t slash = repo.find('/');
    return m_options.modelsDir / (repo.substr(0, slash) + "--" + repo.substr(slash + 1));
}

HubListing HubClient::list(const std::string& repo, const std::string& revision, const std::atomic<bool>* cancel) const
{
    checkRepoId(repo);
    if (revision.empty() || revision.size() > 128)
        throw HubError(Kind::Protocol, "a revision must have 1 to 128 characters");
    const std::string url = m_options.endpoint + "/api/models/" + repo + "/revision/" + encodeSegment(revision)
        + "?blobs=true";
    std::string body;
    Request request(m_options, cancel);
    const Request::Sink sink = [&](const char* data, std::size_t size, const Response&) {
        if (body.size() + size > m_options.maxListingBytes) {
            request.sinkError = "the listing of " + repo + " is larger than "
                + describeBytes(m_options.maxListingBytes) + " (the limit)";
            return false;
        }
        body.append(data, size);
        return true;
    };
    const Response response = getFollowing(m_options, m_options.endpoint, url, {}, cancel, request, sink);
    if (response.status != 200)
        throw HubError(Kind::Http, httpError(response.status, "the listing of " + repo, url, response.errorBody));

    auto bad = [&](const std::string& why) {
        return HubError(Kind::Protocol, "the listing of " + repo + " from " + url + " is not what the hub sends: " + why);
    };
    simdjson::dom::parser parser;
    simdjson::dom::element doc;
    if (auto error = parser.parse(body).get(doc))
        throw bad(std::string("not JSON (") + simdjson::error_message(error) + ")");
    std::string_view sha;
    if (doc["sha"].get(sha) || !isHex(sha, 40))
        throw bad("no commit (\"sha\" of 40 hexadecimal digits)");
    simdjson::dom::array siblings;
    if (doc["siblings"].get(siblings))
        throw bad("no \"siblings\" array");
    if (siblings.size() > 100000)
        throw bad("more than 100000 files");
    HubListing listing;
    listing.commit = sha;
    for (simdjson::dom::element sibling : siblings) {
        std::string_view name;
        if (sibling["rfilename"].get(name))
            throw bad("a file without \"rfilename\"");
        HubFile file;
        file.name = name;
        std::uint64_t size = 0;
        const bool hasSize = !sibling["size"].get(size);
        simdjson::dom::object lfs;
        if (!sibling["lfs"].get(lfs)) {
            std::string_view hash;
            if (lfs["sha256"].get(hash) || !isHex(lower(std::string(hash)), 64))
                throw bad("\"lfs\" of " + file.name.substr(0, 120) + " without a SHA-256");
            file.sha256 = lower(std::string(hash));
            std::uint64_t lfsSize = 0;
            if (!lfs["size"].get(lfsSize)) {
                if (hasSize && lfsSize != size)
                    throw bad("two different sizes for " + file.name.substr(0, 120));
                size = lfsSize;
            } else if (!hasSize) {
                throw bad("no size for " + file.name.substr(0, 120));
            }
        } else if (!hasSize && isModelFile(file.name)) {
            throw bad("no size for " + file.name.substr(0, 120) + " (asked with blobs=true)");
        }
        file.size = size;
        listing.files.push_back(std::move(file));
    }
    return listing;
}

std::optional<HubSnapshot> HubClient::localSnapshot(const std::string& repo) const
{
    const fs::path dir = repoDirectory(repo);
    std::error_code ec;
    std::optional<HubSnapshot> best;
    std::int64_t bestTime = 0;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.ends_with(kManifestSuffix))
            continue;
        const auto manifest = readManifest(it->path());
        if (!manifest || !manifest->complete || manifest->repo != repo
            || name != manifest->commit + kManifestSuffix || !intact(dir / manifest->commit, *manifest))
            continue;
        if (!best || manifest->completedAt > bestTime) {
            bestTime = manifest->completedAt;
            best = HubSnapshot { dir / manifest->commit, manifest->commit, false, {}, 0 };
        }
    }
    return best;
}

HubSnapshot HubClient::download(const std::string& repo, const std::string& revision,
    const HubProgressCallback& progressCallback, const std::atomic<bool>* cancel) const
{
    const fs::path repoDir = repoDirectory(repo);
    ProgressReporter progress(progressCallback);
    progress.phase(HubProgress::Phase::Listing, {});

    // A complete copy without the hub: ours, else the shared cache's (linked into our folder).
    auto fromDisk = [&](const std::string& reason) -> std::optional<HubSnapshot> {
        std::optional<HubSnapshot> copy = localSnapshot(repo);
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
        throw HubError(Kind::Network, "offline mode (HF_HUB_OFFLINE) and no complete copy of " + repo + " in "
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
    auto fetchListed = [&]() -> HubSnapshot {
        std::vector<HubFile> wanted;
        std::uint64_t total = 0;
        for (auto& f : listing.files) {
            if (!isModelFile(f.name))
                continue;
            checkFileName(f.name);
            if (wanted.size() >= m_options.maxFiles)
                throw HubError(Kind::Protocol, repo + " lists more than " + std::to_string(m_options.maxFiles)
                        + " model files (the limit)");
            if (f.size > m_options.maxTotalBytes || total + f.size > m_options.maxTotalBytes)
                throw HubError(Kind::Protocol, repo + " lists more than " + describeBytes(m_options.maxTotalBytes)
                        + " of model files (the limit)");
            total += f.size;
            wanted.push_back(f);
        }
        if (wanted.empty())
            throw HubError(Kind::Protocol, repo + " at " + revision + " lists no model files (*.json, *.safetensors)");
        progress.state.bytesTotal = total;

        const fs::path snapshotDir = repoDir / listing.commit;
        const fs::path manifestPath = repoDir / (listing.commit + kManifestSuffix);
        std::error_code ec;
        fs::create_directories(snapshotDir, ec);
        if (ec || fs::is_symlink(fs::symlink_status(repoDir)) || fs::is_symlink(fs::symlink_status(snapshotDir)))
            throw HubError(Kind::Disk, "cannot create the model folder " + snapshotDir.string()
                    + (ec ? ": " + ec.message() : std::string(" (a symbolic link)")));
        RepoLock lock(repoDir, cancel);

        Manifest manifest;
        if (auto existing = readManifest(manifestPath); existing && existing->commit == listing.commit && existing->repo == repo)
            manifest = *existing;
        manifest.repo = repo;
        manifest.commit = listing.commit;
        manifest.complete = false;

        HubSnapshot result { snapshotDir, listing.commit, false, {}, 0 };
        // What the manifest recorded before this run (`manifest` itself is rewritten per file).
        const Manifest recorded = manifest;
        std::vector<ManifestEntry> verified;
        for (const HubFile& file : wanted) {
            throwIfCancelled(cancel);
            const fs::path target = snapshotDir / file.name;
            const fs::path partial = target.string() + kPartialSuffix;
            const std::uint64_t doneBefore = progress.state.bytesDone;

            // Trusted: recorded as verified, same size and modification time, same expected hash
            // (a shared-cache file trusted by size offline has none yet: it is hashed now).
            const ManifestEntry* known = recorded.find(file.name);
            if (known && known->size == file.size && (!file.sha256 || *file.sha256 == known->sha256)
                && (!known->sha256.empty() || known->link.empty()) && fileIntact(snapshotDir, *known)) {
                // What a replacement stands in for is not kept beside it (a removal that an
                // interrupted run did not get to).
                if (known->replacedBy && !fs::is_directory(fs::symlink_status(target, ec)))
                    fs::remove(target, ec);
                verified.push_back(*known);
                progress.state.bytesDone += file.size;
                progress.report();
                continue;
            }
            // A replacement that no longer vouches for the file (changed, cut short, gone): it
            // goes, and the file is taken again below (the model then makes its replacement anew).
            if (known && known->replacedBy) {
                const fs::path replacement = snapshotDir / known->replacedBy->name;
                if (!fs::is_directory(fs::symlink_status(replacement, ec)))
                    fs::remove(replacement, ec);
            }
            // Our own link to the shared cache that no longer vouches for the file: the link goes
            // (never what it names), and the file is taken again below.
            if (known && !known->link.empty() && fs::is_symlink(fs::symlink_status(target, ec))
                && fs::read_symlink(target, ec) == fs::path(known->link))
                fs::remove(target, ec);
            checkNoLinks(snapshotDir, file.name);

            auto verify = [&](const fs::path& path) -> std::optional<std::string> {
                std::error_code sizeError;
                const auto size = fs::file_size(path, sizeError);
                if (sizeError || size != file.size)
                    return std::nullopt;
                progress.phase(HubProgress::Phase::Verifying, file.name);
                const std::string hash = sha256File(path, cancel, {});
                if (file.sha256 && hash != *file.sha256)
                    return std::nullopt;
                return hash;
            };

            // A file already in place (a copy made by hand, or a manifest lost): verify it.
            if (fs::is_regular_file(fs::symlink_status(target, ec))) {
                if (auto hash = verify(target)) {
                    verified.push_back({ file.name, file.size, *hash, mtimeOf(target), {}, {} });
                    progress.state.bytesDone = doneBefore + file.size;
                    continue;
                }
                fs::remove(target, ec);
            }
            if (!file.name.empty() && file.name.find('/') != std::string::npos)
                fs::create_directories(target.parent_path(), ec);

            // The shared cache holds this file of this commit: verified like a download, then
            // linked, so the bytes stay where they are.
            if (const auto shared = sharedFile(m_options, repo, listing.commit, file.name);
                shared && fs::file_size(*shared, ec) == file.size && !ec) {
                progress.phase(HubProgress::Phase::Verifying, file.name);
                const std::string hash = sha256File(fs::canonical(*shared, ec), cancel, {});
                if (!file.sha256 || hash == *file.sha256) {
                    fs::remove(partial, ec);
                    fs::create_symlink(*shared, target, ec);
                    if (ec)
                        throw HubError(Kind::Disk, "cannot link " + target.string() + " to " + shared->string() + ": "
                                + ec.message());
                    verified.push_back({ file.name, file.size, hash, mtimeOf(target), shared->string(), {} });
                    progress.state.bytesDone = doneBefore + file.size;
                    manifest.files = verified;
                    writeManifest(manifestPath, manifest);
                    continue;
                }
            }

            const std::string url = m_options.endpoint + "/" + repo + "/resolve/" + listing.commit + "/" + encodePath(file.name);
            std::optional<std::string> hash;
            for (int round = 0; round < 3 && !hash; ++round) {
                std::uint64_t offset = 0;
                if (fs::is_regular_file(fs::symlink_status(partial, ec)))
                    offset = fs::file_size(partial, ec);
                if (ec || offset > file.size) {
                    fs::remove(partial, ec);
                    offset = 0;
                }
                if (offset < file.size) {
                    const std::uint64_t need = file.size - offset + m_options.freeSpaceMargin;
                    const auto space = fs::space(snapshotDir, ec);
                    if (!ec && space.available < need)
                        throw HubError(Kind::Disk, "not enough free disk space for " + file.name + ": it needs "
                                + describeBytes(need) + " and " + describeBytes(space.available) + " are free in "
                                + snapshotDir.string());
                    progress.phase(HubProgress::Phase::Downloading, file.name);
                    progress.state.bytesDone = doneBefore + offset;
                    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
                    if (fd < 0)
                        throw HubError(Kind::Disk, "cannot write " + partial.string() + ": " + std::strerror(errno));
                    std::uint64_t written = offset;
                    bool started = false;
                    Request request(m_options, cancel);
                    request.onBytes = [&](std::uint64_t) {
                        progress.state.bytesDone = doneBefore + written;
                        progress.report();
                    };
                    const Request::Sink sink = [&](const char* data, std::size_t size, const Response& response) {
                        if (!started) {
                            started = true;
                            if (response.status == 200 && written > 0) { // the server does not resume: start over
                                written = 0;
                                if (::ftruncate(fd, 0) != 0) {
                                    request.sinkError = "cannot truncate " + partial.string();
                                    request.sinkErrorKind = Kind::Disk;
                                    return false;
                                }
                            } else if (response.status == 206) {
                                const auto it = response.headers.find("content-range");
                                std::uint64_t start = 0;
                                bool ok = false;
                                if (it != response.headers.end() && it->second.starts_with("bytes ")) {
                                    const std::string_view v = std::string_view(it->second).substr(6);
                                    const std::size_t dash = v.find('-');
                                    const std::size_t slash = v.find('/');
                                    if (dash != std::string_view::npos && slash != std::string_view::npos && dash < slash) {
                                        const auto s = parseDecimal(v.substr(0, dash));
                                        const auto e = parseDecimal(v.substr(dash + 1, slash - dash - 1));
                                        const std::string_view totalText = v.substr(slash + 1);
                                        const auto t = parseDecimal(totalText);
                                        ok = s && e && *s <= *e && (totalText == "*" || (t && *t == file.size));
                                        start = s.value_or(0);
                                    }
                                }
                                if (!ok || start != written) {
                                    request.sinkError = "the hub answered a resumed download of " + file.name
                                        + " with an unexpected Content-Range";
                                    return false;
                                }
                            } else if (response.status != 200) {
                                request.sinkError = "HTTP " + std::to_string(response.status) + " for " + file.name;
                                return false;
                            }
                        }
                        if (written + size > file.size) {
                            request.sinkError = "the hub sent more than the listed " + std::to_string(file.size)
                                + " bytes of " + file.name;
                            request.sinkErrorKind = Kind::Verification;
                            return false;
                        }
                        std::size_t left = size;
                        while (left > 0) {
                            const ssize_t n = ::pwrite(fd, data + (size - left), left, off_t(written));
                            if (n < 0 && errno == EINTR)
                                continue;
                            if (n <= 0) {
                                request.sinkError = "cannot write " + partial.string() + ": " + std::strerror(errno);
                                request.sinkErrorKind = Kind::Disk;
                                return false;
                            }
                            left -= std::size_t(n);
                            written += std::uint64_t(n);
                        }
                        return true;
                    };
                    std::vector<std::string> headers { "Accept-Encoding: identity" };
                    if (offset > 0)
                        headers.push_back("Range: bytes=" + std::to_string(offset) + "-");
                    Response first;
                    Response response;
                    try {
                        response = getFollowing(m_options, m_options.endpoint, url, headers, cancel, request, sink, &first);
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
                    result.downloadedBytes += written - std::min(written, offset);
                    // Headers the hub adds to its first answer: they must agree with the listing.
                    if (auto it = first.headers.find("x-repo-commit"); it != first.headers.end() && it->second != listing.commit)
                        throw HubError(Kind::Protocol, "the hub served " + file.name + " from commit " + it->second.substr(0, 64)
                                + " instead of " + listing.commit);
                    if (auto it = first.headers.find("x-linked-size"); it != first.headers.end()) {
                        const auto linked = parseDecimal(it->second);
                        if (!linked || *linked != file.size)
                            throw HubError(Kind::Protocol, "the hub's X-Linked-Size for " + file.name + " (\""
                                    + it->second.substr(0, 40) + "\") does not match the listed size "
                                    + std::to_string(file.size));
                    }
                    if (auto it = first.headers.find("x-linked-etag"); it != first.headers.end() && file.sha256) {
                        std::string etag = it->second;
                        if (etag.starts_with("W/"))
                            etag.erase(0, 2);
                        etag.erase(std::remove(etag.begin(), etag.end(), '"'), etag.end());
                        if (lower(etag) != *file.sha256)
                            throw HubError(Kind::Protocol, "the hub's X-Linked-Etag for " + file.name
                                    + " does not match the listed SHA-256");
                    }
                    if (response.status == 416) {
                        // The partial file is complete or stale: verify it below, or start over.
                    } else if (response.status != 200 && response.status != 206) {
                        throw HubError(Kind::Http, httpError(response.status, file.name, url, response.errorBody));
                    }
                    if (!synced)
                        throw HubError(Kind::Disk, "cannot write " + partial.string() + " to disk");
                }
                hash = verify(partial);
                if (!hash) {
                    // Wrong size or bytes: the partial file cannot be resumed; fetch it again.
                    fs::remove(partial, ec);
                    if (round == 2)
                        throw HubError(Kind::Verification, file.name + " failed verification three times (size or SHA-256 "
                                "does not match the listing)");
                }
            }
            fs::rename(partial, target, ec);
            if (ec)
                throw HubError(Kind::Disk, "cannot move " + partial.string() + " into place: " + ec.message());
            verified.push_back({ file.name, file.size, *hash, mtimeOf(target), {}, {} });
            progress.state.bytesDone = doneBefore + file.size;
            // Record each file as it is verified, so an interrupted run does not hash it again.
            manifest.files = verified;
            writeManifest(manifestPath, manifest);
        }

        manifest.files = verified;
        manifest.complete = true;
        manifest.completedAt = std::int64_t(std::time(nullptr));
        writeManifest(manifestPath, manifest);
        progress.state.bytesDone = total;
        progress.phase(HubProgress::Phase::Done, {});

        // Older copies of this repository are superseded: remove them (their packed weights file
        // is rewritten by the next load).
        std::vector<fs::path> superseded;
        for (fs::directory_iterator it(repoDir, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            std::string commit = name;
            if (name.ends_with(kManifestSuffix))
                commit = name.substr(0, name.size() - std::strlen(kManifestSuffix));
            if (isHex(commit, 40) && commit != listing.commit)
                superseded.push_back(it->path());
        }
        for (const auto& path : superseded)
            fs::remove_all(path, ec);
        return result;
    };
    try {
        return fetchListed();
    } catch (const HubError& e) {
        if (e.kind() == Kind::Cancelled)
            throw;
        if (auto local = localSnapshot(repo); local && local->commit != listing.commit) {
            local->offline = true;
            local->offlineReason = std::string("commit ") + listing.commit + " could not be fetched: " + e.what();
            progress.phase(HubProgress::Phase::Done, {});
            return *local;
        }
        throw;
    }
}

bool HubClient::replaceFile(const std::string& repo, const std::string& commit, const std::string& name,
    const std::string& replacement, const std::string& checksum) const
{
    checkFileName(name);
    checkFileName(replacement);
    if (!isHex(commit, 40) || name == replacement || checksum.size() > 128)
        return false;
    const fs::path repoDir = repoDirectory(repo);
    const fs::path snapshotDir = repoDir / commit;
    const fs::path manifestPath = repoDir / (commit + kManifestSuffix);
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(snapshotDir, ec)))
        return false;
    RepoLock lock(repoDir, nullptr);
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
    const fs::path replacementPath = snapshotDir / replacement;
    if (!fs::is_regular_file(fs::symlink_status(replacementPath, ec)))
        return false;
    const std::uint64_t size = fs::file_size(replacementPath, ec);
    if (ec)
        return false;
    entry->replacedBy = Replacement { replacement, size, checksum, mtimeOf(replacementPath) };
    entry->link.clear();
    writeManifest(manifestPath, *manifest);
    // Recorded first: a run cut short here leaves a complete copy, and the next download
    // removes the file. A link into the shared cache goes, never the file it names.
    fs::remove(snapshotDir / name, ec);
    return true;
}

void HubClient::discardReplacement(const std::string& repo, const std::string& commit, const std::string& name) const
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
    RepoLock lock(repoDir, nullptr);
    std::optional<Manifest> manifest = readManifest(manifestPath);
    if (!manifest || manifest->repo != repo || manifest->commit != commit)
        return;
    for (ManifestEntry& f : manifest->files) {
        if (f.name != name || !f.replacedBy)
            continue;
        const fs::path replacementPath = snapshotDir / f.replacedBy->name;
        if (!fs::is_directory(fs::symlink_status(replacementPath, ec)))
            fs::remove(replacementPath, ec);
        f.replacedBy.reset();
        f.mtime = 0; // the file is not there: fetched again by the next download
        manifest->complete = false;
        writeManifest(manifestPath, *manifest);
        return;
    }
}

} // namespace orisona
