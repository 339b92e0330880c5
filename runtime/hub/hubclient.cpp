/*
 * Settles the options a hub client works with and turns a repository id into a folder path. The
 * constructor only supplies the built-in endpoint; withEnvironment fills unset options from
 * environment variables, and must be applied before construction, since afterwards the endpoint is
 * no longer empty. repoDirectory runs checkRepoId first, so a malformed id throws and never
 * becomes a path.
 */
#include "orisona/hub.h"

#include "hubcommon.h"

#include <algorithm>
#include <cstdlib>

#ifndef ORISONA_HUB_ENDPOINT
#define ORISONA_HUB_ENDPOINT "https://huggingface.co"
#endif

namespace orisona {

using namespace hub;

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
    // The variable can only switch offline mode on: "0" or an unset variable leaves the caller's
    // choice alone.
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
    // With "a/b/c" the second part is "b/c", which fails because '/' is not an allowed character,
    // so exactly one slash passes.
    if (slash == std::string::npos || !plain(std::string_view(repo).substr(0, slash))
        || !plain(std::string_view(repo).substr(slash + 1)))
        throw HubError(Kind::Protocol, "\"" + jsonEscape(repo.substr(0, 200))
                + "\" is not a repository id of the form owner/name (letters, digits, '-', '_', '.')");
}

fs::path HubClient::repoDirectory(const std::string& repo) const
{
    checkRepoId(repo);
    const std::size_t slash = repo.find('/');
    // Two ids never share a folder: neither part may contain "--" or begin with '-', so "a---b"
    // can only come from "a-/b".
    return m_options.modelsDir / (repo.substr(0, slash) + "--" + repo.substr(slash + 1));
}

} // namespace orisona
