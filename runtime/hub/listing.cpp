// The hub's listing of a repository at a revision, and the copies already on disk.
#include "orisona/hub.h"

#include "manifest.h"
#include "transfer.h"

#include <simdjson.h>

namespace orisona {

using namespace hub;

// Asks the hub for a revision, collects the body in memory through a sink, then turns the JSON
// into a HubListing. Any missing or contradictory field that matters throws, so a caller never
// receives a partly read listing.
HubListing HubClient::list(const std::string& repo, const std::string& revision, std::stop_token cancel) const
{
    checkRepoId(repo);
    if (revision.empty() || revision.size() > 128)
        throw HubError(Kind::Protocol, "a revision must have 1 to 128 characters");
    const std::string url = m_options.endpoint + "/api/models/" + repo + "/revision/" + encodeSegment(revision)
        + "?blobs=true";
    std::string body;
    Request request(m_options, cancel);
    const Request::Sink sink = [&](const char* data, std::size_t size, const Response&) {
        // Tested before appending, so the body never grows past the limit. Returning false refuses
        // the block, and sinkError carries the reason.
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
    // get() returns an error code, so a true condition here and below means the value is missing
    // or has the wrong type.
    if (auto error = parser.parse(body).get(doc))
        throw bad(std::string("not JSON (") + simdjson::error_message(error) + ")");
    std::string_view sha;
    // The commit later names the copy's folder and manifest, so only 40 lower-case hexadecimal
    // digits are accepted.
    if (doc["sha"].get(sha) || !isHex(sha, 40))
        throw bad("no commit (\"sha\" of 40 hexadecimal digits)");
    simdjson::dom::array siblings;
    if (doc["siblings"].get(siblings))
        throw bad("no \"siblings\" array");
    if (siblings.size() > 100000)
        throw bad("more than 100000 files");
    HubListing listing;
    // The parsed text belongs to the parser and ends with this call, so the listing takes its own
    // copies of the strings.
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
            // Either case is accepted from the hub, but the lower-case form is stored, matching
            // what sha256File produces.
            if (lfs["sha256"].get(hash) || !isHex(lower(std::string(hash)), 64))
                throw bad("\"lfs\" of " + file.name.substr(0, 120) + " without a SHA-256");
            file.sha256 = lower(std::string(hash));
            std::uint64_t lfsSize = 0;
            // The LFS size wins when it is the only one, and must agree when both are given: 100
            // beside 120 is refused. If it is missing, the outer size serves.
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
        // Only a file that is neither LFS nor a model file can get here without a size; a
        // README.md lacking one is listed with 0 bytes.
        file.size = size;
        listing.files.push_back(std::move(file));
    }
    return listing;
}

namespace {

// Whether every file of the complete copy `m` is intact once each replacement whose time
// changed has been checked in full; the new times are recorded in its manifest.
bool intactOnceChecked(const HubOptions& options, const fs::path& repoDir, const fs::path& manifestPath,
    Manifest& m, std::stop_token cancel)
{
    const fs::path dir = repoDir / m.commit;
    std::vector<ManifestEntry> renewed;
    for (ManifestEntry& f : m.files) {
        if (fileIntact(dir, f))
            continue;
        // A changed file without a replacement cannot be vouched for here, so it fails the whole
        // copy. A successful check updates the entry in `m` directly, and the entry is also kept
        // for merging into the manifest on disk.
        if (!f.replacedBy || reconcileReplacement(options, dir, f, cancel) != ReplacementState::Renewed)
            return false;
        renewed.push_back(f);
    }
    if (renewed.empty())
        return true;
    // Checked and sound, each file serves as it is now (`m` holds the new times). Recording the
    // times spares the next start the check; a folder where that cannot be done (read-only, a
    // lock file that cannot be made) still serves, and the check is made again next time.
    try {
        RepoLock lock(repoDir, cancel);
        // The checks ran without the lock, so another process may have rewritten the manifest
        // meanwhile. It is read again under the lock, and a copy no longer complete is given up.
        std::optional<Manifest> current = readManifest(manifestPath);
        if (!current || current->commit != m.commit || !current->complete)
            return false;
        // Only the matching replacement, by name and checksum, receives the new size and time;
        // whatever else another process recorded is kept.
        for (ManifestEntry& f : current->files)
            for (const ManifestEntry& r : renewed)
                if (f.name == r.name && f.replacedBy && f.replacedBy->name == r.replacedBy->name
                    && f.replacedBy->checksum == r.replacedBy->checksum)
                    f.replacedBy = r.replacedBy;
        writeManifest(manifestPath, *current);
        m = *current;
    } catch (const HubError& e) {
        // Cancellation must reach the caller; other hub errors only mean that the new times were
        // not recorded.
        if (e.kind() == HubError::Kind::Cancelled)
            throw;
    }
    // `m` may now hold entries written by another process, and files may have changed during a
    // long check, so everything is compared once more.
    return intact(dir, m);
}

} // namespace

// Finds the most recently completed copy that is still intact, without contacting the hub.
// Checking may call options.checkReplacement and rewrite a manifest, although the method is const.
std::optional<HubSnapshot> HubClient::localSnapshot(const std::string& repo, std::stop_token cancel) const
{
    const fs::path dir = repoDirectory(repo);
    std::error_code ec;
    std::optional<HubSnapshot> best;
    std::int64_t bestTime = 0;
    // A missing folder sets `ec`, so the loop does not run and the result is empty.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.ends_with(kManifestSuffix))
            continue;
        auto manifest = readManifest(it->path());
        // The inexpensive tests come first, since the last one may read whole files. Requiring the
        // file name to match the commit keeps a renamed manifest from standing for another copy.
        if (!manifest || !manifest->complete || manifest->repo != repo
            || name != manifest->commit + kManifestSuffix
            || !intactOnceChecked(m_options, dir, it->path(), *manifest, cancel))
            continue;
        // On equal times the copy met first stays. The explicit test of `best` lets a copy with
        // completedAt 0 be chosen.
        if (!best || manifest->completedAt > bestTime) {
            bestTime = manifest->completedAt;
            best = HubSnapshot { dir / manifest->commit, manifest->commit, false, {}, 0,
                identityOf(dir.filename().string(), *manifest) };
        }
    }
    return best;
}

} // namespace orisona
