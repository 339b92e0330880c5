/*
 * Runs HTTP GETs through libcurl, following redirects one request at a time and percent-encoding
 * paths. getFollowing calls Request::get once per hop and decides from the URL's origin whether
 * that hop carries the access token. Within a hop, libcurl calls onHeader, onWrite and onProgress
 * on the same Request; they fill m_response, feed the caller's sink or stop the transfer. A
 * callback can only signal failure to curl, so it leaves the reason in the Request, where get
 * turns it into a HubError.
 */
#include "transfer.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace orisona::hub {
namespace {

// Counted over one whole get, interim responses included: a new status line clears the stored
// headers but not the count.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::size_t kMaxErrorBody = 512;

std::once_flag g_curlInit;

// Owns one easy handle for one get. The global setup must precede any handle and runs once per
// process, whichever thread comes first.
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

} // namespace

// Everything left by the previous call is reset first, so one Request serves successive hops. It
// holds a single transfer's state, so calls must not overlap; `sink` is kept by pointer and need
// only live until the return.
Response Request::get(const std::string& url, const std::vector<std::string>& extraHeaders, const Sink& sink)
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
    // With curl following by itself, the Authorization header and the scheme would not be checked
    // at each hop.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for timeouts, which is unsafe with several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!m_options.caFile.empty())
        curl_easy_setopt(c, CURLOPT_CAINFO, m_options.caFile.c_str());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(m_options.connectTimeout.count()));
    // No byte for stallTimeout: curl measures the average speed over that window.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // curl takes whole seconds, and 0 would switch the check off: 2500 ms becomes 2, 400 ms
    // becomes 1.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, long(m_options.stallTimeout.count() / 1000)));
    curl_easy_setopt(c, CURLOPT_USERAGENT, "OrisonaDesk-hub/1");
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Request::onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Request::onWrite);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
    // Despite its name this enables onProgress; curl skips the callback by default.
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
    // curl does not copy the list, so it may be freed only once the transfer has ended.
    curl_slist_free_all(headers);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &m_response.status);
    // Our own aborts reach here as generic curl errors, so the recorded causes are tested before
    // curl's code. Cancellation comes first.
    if (rc != CURLE_OK) {
        if (m_cancel.stop_requested())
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
        // curl resolves a relative Location against the request URL. The string belongs to the
        // handle, hence the copy.
        if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target)
            m_response.redirect = target;
    }
    return std::move(m_response);
}

std::size_t Request::onHeader(char* data, std::size_t size, std::size_t count, void* self)
{
    auto* r = static_cast<Request*>(self);
    const std::size_t n = size * count;
    r->m_headerBytes += n;
    if (r->m_headerBytes > kMaxHeaderBytes) {
        r->m_headerOverflow = true;
        // Any count other than n makes curl abort the transfer.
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
    // A repeated header keeps its last value.
    r->m_response.headers[lower(std::string(line.substr(0, colon)))] = std::string(value);
    return n;
}

std::size_t Request::onWrite(char* data, std::size_t size, std::size_t count, void* self)
{
    auto* r = static_cast<Request*>(self);
    const std::size_t n = size * count;
    // get stores the status only after the transfer, but the sink needs it with the first bytes.
    long status = 0;
    curl_easy_getinfo(r->m_curl, CURLINFO_RESPONSE_CODE, &status);
    r->m_response.status = status;
    if (status < 200 || status >= 300) {
        if (r->m_response.errorBody.size() < kMaxErrorBody)
            r->m_response.errorBody.append(data, std::min(n, kMaxErrorBody - r->m_response.errorBody.size()));
        // Claims the whole block even when part is dropped, so the caller gets the HTTP status
        // instead of a write error. With 500 bytes kept and 100 arriving, 12 are added.
        return n;
    }
    return (*r->m_sink)(data, n, r->m_response) ? n : 0;
}

// curl also calls this while no data arrives, so a cancel is noticed during a stall.
int Request::onProgress(void* self, curl_off_t, curl_off_t now, curl_off_t, curl_off_t)
{
    auto* r = static_cast<Request*>(self);
    if (r->m_cancel.stop_requested())
        return 1;
    if (r->onBytes)
        r->onBytes(std::uint64_t(now));
    return 0;
}

// Follows redirects itself: at most maxRedirects, the token only to the endpoint's origin.
// Returns the final (non-3xx) response; `first` receives the first response's headers.
Response getFollowing(const HubOptions& options, const std::string& endpoint, std::string url,
    const std::vector<std::string>& headers, std::stop_token cancel, Request& request,
    const Request::Sink& sink, Response* first)
{
    const Origin hub = originOf(endpoint);
    for (int hop = 0;; ++hop) {
        // Copied afresh for each hop, so a token added for the hub never travels on to another
        // host.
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
        // With maxRedirects 5, hops 0 to 4 may redirect and a redirect from hop 5 throws: six
        // requests at most.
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
    // Control characters and non-ASCII bytes become spaces, so a binary or multi-line body stays
    // on one readable line.
    for (char c : body.substr(0, 200))
        printable += (c >= 0x20 && c < 0x7f) ? c : ' ';
    if (!printable.empty())
        message += ": " + printable;
    return message;
}

std::string encodeSegment(std::string_view s)
{
    std::string out;
    // Unsigned, so that byte 0xC3 prints as %C3 without sign extension; "a b" gives "a%20b".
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
        // For the last segment npos serves as the length, meaning the rest. Slashes are kept, so
        // "a//b" is unchanged.
        out += encodeSegment(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos)
            return out;
        out += '/';
        start = slash + 1;
    }
}

} // namespace orisona::hub
