#pragma once
// HTTP transfers from the hub: one GET at a time through libcurl, redirects followed by us so
// that the access token goes to the hub's own origin only, every answer bounded.
#include "hubcommon.h"

#include <curl/curl.h>

#include <map>
#include <stop_token>
#include <vector>

namespace orisona::hub {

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

    Request(const HubOptions& options, std::stop_token cancel)
        : m_options(options)
        , m_cancel(cancel)
    {
    }

    std::function<void(std::uint64_t now)> onBytes; // body bytes received so far in this response
    std::string sinkError;
    Kind sinkErrorKind = Kind::Protocol;

    Response get(const std::string& url, const std::vector<std::string>& extraHeaders, const Sink& sink);

private:
    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* self);
    static int onProgress(void* self, curl_off_t, curl_off_t now, curl_off_t, curl_off_t);

    const HubOptions& m_options;
    std::stop_token m_cancel;
    CURL* m_curl = nullptr;
    Response m_response;
    const Sink* m_sink = nullptr;
    std::size_t m_headerBytes = 0;
    bool m_headerOverflow = false;
};

// Follows redirects itself: at most maxRedirects, the token only to the endpoint's origin.
// Returns the final (non-3xx) response; `first` receives the first response's headers.
Response getFollowing(const HubOptions& options, const std::string& endpoint, std::string url,
    const std::vector<std::string>& headers, std::stop_token cancel, Request& request,
    const Request::Sink& sink, Response* first = nullptr);

// "HTTP <status> for <what> (<url>): <start of the body>".
std::string httpError(long status, const std::string& what, const std::string& url, const std::string& body);

// Percent-encodes one path segment (RFC 3986 unreserved characters stay).
std::string encodeSegment(std::string_view s);
// Percent-encodes each segment of a '/'-separated path.
std::string encodePath(std::string_view path);

} // namespace orisona::hub
