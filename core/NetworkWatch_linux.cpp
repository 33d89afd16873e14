#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <array>
#include <asio/generic/raw_protocol.hpp>
#include <cerrno>
#include <cstring>
#include <map>

#include "core/NetworkWatch.h"

namespace kestrix::core {
namespace {

std::chrono::nanoseconds readClock(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// IFF_LOWER_UP of linux/if.h (the carrier), which glibc's net/if.h lacks and
// which cannot be included beside it.
constexpr unsigned kLowerUp = 1u << 16;

const char* nameOf(std::uint16_t type) {
    switch (type) {
        case RTM_NEWLINK:
        case RTM_DELLINK:
            return "a link changed";
        case RTM_NEWADDR:
        case RTM_DELADDR:
            return "an address changed";
        case RTM_NEWROUTE:
        case RTM_DELROUTE:
            return "a route changed";
        default:
            return nullptr;
    }
}

// The kernel's routing messages for links, IPv4 and IPv6 addresses and
// routes, read on the io_context. Any of them counts: what changed is for
// the burst's log line only.
class NetlinkSource : public NetworkSource {
public:
    NetlinkSource(const asio::any_io_executor& executor, Notice notice)
        : socket_(executor), notice_(std::move(notice)) {}

    bool open() {
        const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        if (fd < 0) {
            spdlog::warn("changes of the network go unnoticed: no netlink socket: {}",
                         std::strerror(errno));
            return false;
        }
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR |
                            RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            spdlog::warn("changes of the network go unnoticed: netlink refused: {}",
                         std::strerror(errno));
            ::close(fd);
            return false;
        }
        std::error_code error;
        socket_.assign(asio::generic::raw_protocol(AF_NETLINK, NETLINK_ROUTE), fd, error);
        if (error) {
            ::close(fd);
            return false;
        }
        read();
        return true;
    }

private:
    void read() {
        socket_.async_receive(
            asio::buffer(buffer_), [this](const std::error_code& error, std::size_t bytes) {
                if (error == asio::error::operation_aborted) {
                    return;
                }
                if (error && error != std::errc::no_buffer_space) {
                    spdlog::warn("changes of the network go unnoticed from now on: {}",
                                 error.message());
                    return;
                }
                // ENOBUFS: the kernel dropped messages for us; something changed.
                const char* what = error ? "the kernel's messages overflowed" : nullptr;
                int left = static_cast<int>(bytes);
                for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer_.data());
                     !error && NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
                    if (const char* name = nameOf(header->nlmsg_type);
                        name && !what && counts(*header)) {
                        what = name;
                    }
                }
                if (what) {
                    notice_(what);
                }
                read();
            });
    }

    // A link message counts when the link appears, goes, or goes up or down:
    // Wi-Fi drivers send link messages with every scan, which change
    // nothing of ours.
    bool counts(const nlmsghdr& header) {
        if (header.nlmsg_type != RTM_NEWLINK && header.nlmsg_type != RTM_DELLINK) {
            return true;
        }
        if (header.nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) {
            return true;
        }
        const auto* link = static_cast<const ifinfomsg*>(NLMSG_DATA(&header));
        if (header.nlmsg_type == RTM_DELLINK) {
            links_.erase(link->ifi_index);
            return true;
        }
        const unsigned state = link->ifi_flags & (IFF_UP | IFF_RUNNING | kLowerUp);
        const auto [known, added] = links_.try_emplace(link->ifi_index, state);
        if (added || known->second != state) {
            known->second = state;
            return true;
        }
        return false;
    }

    asio::generic::raw_protocol::socket socket_;
    Notice notice_;
    std::map<int, unsigned> links_;  // each link's up, running and carrier flags
    alignas(nlmsghdr) std::array<char, 16 * 1024> buffer_{};
};

}  // namespace

WakeClock::Reading WakeClock::read() {
    return {readClock(CLOCK_BOOTTIME), readClock(CLOCK_MONOTONIC)};
}

std::unique_ptr<NetworkSource> NetworkSource::open(const asio::any_io_executor& executor,
                                                   Notice notice) {
    auto source = std::make_unique<NetlinkSource>(executor, std::move(notice));
    if (!source->open()) {
        return nullptr;
    }
    return source;
}

}  // namespace kestrix::core
