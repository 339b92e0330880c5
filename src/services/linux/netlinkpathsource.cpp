#include "services/linux/netlinkpathsource.h"

#include <QThread>

#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

namespace {

// The kernel fills a dump datagram up to 32 KiB; a smaller buffer would truncate it.
constexpr std::size_t kReceiveBufferSize = 64 * 1024;

int openNetlink(unsigned groups, bool nonBlocking)
{
    const int fd
        = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), NETLINK_ROUTE);
    if (fd < 0)
        return -1;
    sockaddr_nl address {};
    address.nl_family = AF_NETLINK;
    address.nl_groups = groups;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends a dump request of `type` for `family` and hands every answer message to `visit`. False when
// the dump failed or was interrupted by a concurrent change (then the caller asks again).
template <typename Visit>
bool dump(int fd, std::uint16_t type, unsigned char family, std::uint32_t sequence, Visit visit)
{
    struct {
        nlmsghdr header;
        rtgenmsg body;
    } request {};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = sequence;
    request.body.rtgen_family = family;
    sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel)
        < 0)
        return false;

    std::vector<char> buffer(kReceiveBufferSize);
    bool interrupted = false;
    for (;;) {
        const ssize_t length = recv(fd, buffer.data(), buffer.size(), 0);
        if (length < 0) {
            if (errno == EINTR)
                continue;
            return false; // includes the receive timeout
        }
        auto remaining = static_cast<unsigned>(length);
        for (auto* message = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(message, remaining);
             message = NLMSG_NEXT(message, remaining)) {
            if (message->nlmsg_seq != sequence)
                continue; // the answer to an earlier, abandoned request
            if (message->nlmsg_flags & NLM_F_DUMP_INTR)
                interrupted = true;
            if (message->nlmsg_type == NLMSG_DONE)
                return !interrupted;
            if (message->nlmsg_type == NLMSG_ERROR)
                return false;
            visit(message);
        }
    }
}

// The output links of `route` when it is a unicast default route of the main table.
void collectDefaultRoute(const nlmsghdr* message, std::vector<int>& links)
{
    if (message->nlmsg_type != RTM_NEWROUTE || message->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
        return;
    const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(message));
    if (route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST)
        return;
    std::uint32_t table = route->rtm_table;
    std::vector<int> outputs;
    int length = static_cast<int>(RTM_PAYLOAD(message));
    for (const rtattr* attribute = RTM_RTA(route); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
        if (attribute->rta_type == RTA_TABLE && RTA_PAYLOAD(attribute) >= sizeof(std::uint32_t)) {
            std::memcpy(&table, RTA_DATA(attribute), sizeof table);
        } else if (attribute->rta_type == RTA_OIF && RTA_PAYLOAD(attribute) >= sizeof(int)) {
            int link;
            std::memcpy(&link, RTA_DATA(attribute), sizeof link);
            outputs.push_back(link);
        } else if (attribute->rta_type == RTA_MULTIPATH) {
            // A list of next hops, each with its own output link.
            auto* hop = static_cast<const rtnexthop*>(RTA_DATA(attribute));
            auto hopsLength = static_cast<int>(RTA_PAYLOAD(attribute));
            while (hopsLength >= static_cast<int>(sizeof(rtnexthop)) && hop->rtnh_len >= sizeof(rtnexthop)
                && hop->rtnh_len <= hopsLength) {
                outputs.push_back(hop->rtnh_ifindex);
                hopsLength -= RTNH_ALIGN(hop->rtnh_len);
                hop = RTNH_NEXT(hop);
            }
        }
    }
    if (table == RT_TABLE_MAIN)
        links.insert(links.end(), outputs.begin(), outputs.end());
}

// Reads the links and default routes afresh; no value when the kernel could not be asked.
std::optional<bool> queryConnected(int fd, std::uint32_t& sequence)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::unordered_map<int, unsigned> linkFlags;
        std::vector<int> routeLinks;
        const bool linksRead = dump(fd, RTM_GETLINK, AF_UNSPEC, ++sequence, [&](const nlmsghdr* message) {
            if (message->nlmsg_type == RTM_NEWLINK && message->nlmsg_len >= NLMSG_LENGTH(sizeof(ifinfomsg))) {
                const auto* link = static_cast<const ifinfomsg*>(NLMSG_DATA(message));
                linkFlags[link->ifi_index] = link->ifi_flags;
            }
        });
        const auto visitRoute = [&](const nlmsghdr* message) { collectDefaultRoute(message, routeLinks); };
        if (!linksRead || !dump(fd, RTM_GETROUTE, AF_INET, ++sequence, visitRoute)
            || !dump(fd, RTM_GETROUTE, AF_INET6, ++sequence, visitRoute))
            continue;
        for (int link : routeLinks) {
            const auto found = linkFlags.find(link);
            if (found == linkFlags.end())
                continue;
            const unsigned flags = found->second;
            if ((flags & IFF_UP) && (flags & IFF_RUNNING) && !(flags & IFF_LOOPBACK))
                return true;
        }
        return false;
    }
    return std::nullopt;
}

} // namespace

std::unique_ptr<NetworkPathSource> createSystemNetworkPathSource()
{
    return std::make_unique<NetlinkPathSource>();
}

NetlinkPathSource::NetlinkPathSource() = default;

NetlinkPathSource::~NetlinkPathSource()
{
    if (m_thread) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = write(m_stopEvent, &one, sizeof one);
        m_thread->wait();
    }
    for (int fd : { m_eventSocket, m_querySocket, m_stopEvent })
        if (fd >= 0)
            close(fd);
}

void NetlinkPathSource::start(Report report)
{
    if (m_thread)
        return;
    m_report = std::move(report);
    // Subscribe before the first dump, so no change between the dump and the subscription is lost.
    m_eventSocket = openNetlink(
        RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE, true);
    m_querySocket = openNetlink(0, false);
    m_stopEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_eventSocket < 0 || m_querySocket < 0 || m_stopEvent < 0)
        return;
    // The kernel answers dumps at once; the timeout only guards against a wedged socket.
    timeval timeout { 2, 0 };
    setsockopt(m_querySocket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    m_thread.reset(QThread::create([this] { run(); }));
    m_thread->setObjectName(QStringLiteral("com.orisonadesk.network")); // the kernel keeps 15 bytes
    m_thread->start();
}

void NetlinkPathSource::run()
{
    std::uint32_t sequence = 0;
    std::optional<bool> reported;
    std::vector<char> buffer(kReceiveBufferSize);
    for (;;) {
        const std::optional<bool> connected = queryConnected(m_querySocket, sequence);
        if (connected && connected != reported) {
            reported = connected;
            m_report(*connected);
        }

        pollfd waits[2] = { { m_eventSocket, POLLIN, 0 }, { m_stopEvent, POLLIN, 0 } };
        // Without an answer from the kernel, look again in a second rather than waiting for an event.
        const int ready = poll(waits, 2, connected ? -1 : 1000);
        if (ready < 0 && errno != EINTR)
            return;
        if (waits[1].revents)
            return;
        // Drain the whole batch; what it says does not matter, the state is read afresh above.
        // ENOBUFS (events lost to an overflow) is handled the same way.
        for (;;) {
            const ssize_t length = recv(m_eventSocket, buffer.data(), buffer.size(), 0);
            if (length < 0 && errno != ENOBUFS && errno != EINTR)
                break; // EAGAIN: drained
        }
    }
}
