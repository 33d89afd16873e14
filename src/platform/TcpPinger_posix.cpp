/*
 * Times TCP handshakes with many targets at once on the calling thread. pingTcpConnect starts a
 * non-blocking connect for each target that has a port and a numeric address, then sleeps in poll
 * until sockets settle or one shared deadline passes. Times are kept by target index, and a slot
 * left empty means that no handshake was completed.
 */
#include "src/platform/TcpPinger_posix.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestrix::platform {
namespace {

using Clock = std::chrono::steady_clock;

// A connect still under way. `target` indexes both the target list and the times; `fd` is closed
// by pingTcpConnect once the result is known or the waiting ends.
struct Attempt {
    std::size_t target;
    int fd;
    Clock::time_point started;
};

// The socket address of a numeric IPv4 or IPv6 address; false for anything
// else (a host name would need a lookup, which this operation never makes).
bool socketAddress(const std::string& address, std::uint16_t port, sockaddr_storage& out,
                   socklen_t& size) {
    // Zeroes the fields not set below, such as the IPv6 scope and flow label.
    std::memset(&out, 0, sizeof(out));
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        size = sizeof(sockaddr_in);
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
    if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        size = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

}  // namespace

int openNonBlockingSocket(int family, int type, int protocol) {
#ifdef SOCK_CLOEXEC
    // Both flags with the socket itself: a child started by another thread in
    // between would otherwise inherit it.
    return ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
#else
    // macOS has no atomic form.
    const int fd = ::socket(family, type, protocol);
    if (fd < 0) {
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 ||
        ::fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
#endif
}

std::optional<std::vector<PingReply>> pingTcpConnect(const std::vector<PingTarget>& targets,
                                                     std::chrono::milliseconds timeout) {
    std::vector<std::optional<std::chrono::nanoseconds>> times(targets.size());
    std::vector<Attempt> pending;
    bool anyUsable = false;
    bool anyOpened = false;
    // Taken before the sockets are opened, so the time spent starting connects counts against the
    // time-out too.
    const auto deadline = Clock::now() + timeout;

    for (std::size_t i = 0; i < targets.size(); ++i) {
        sockaddr_storage address;
        socklen_t size = 0;
        if (!targets[i].port ||
            !socketAddress(targets[i].address, *targets[i].port, address, size)) {
            continue;
        }
        anyUsable = true;
        const int fd = openNonBlockingSocket(address.ss_family, SOCK_STREAM, IPPROTO_TCP);
        if (fd < 0) {
            continue;  // out of descriptors, say: this target stays silent
        }
        anyOpened = true;
        const auto started = Clock::now();
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0) {
            times[i] = Clock::now() - started;
            ::close(fd);
        } else if (errno == EINPROGRESS) {
            // The handshake goes on in the kernel. Any other error ends this target without a
            // time.
            pending.push_back({i, fd, started});
        } else {
            ::close(fd);
        }
    }
    // Tells a failure to open sockets from having nothing to ping: with no usable target the code
    // goes on, and no time is set.
    if (anyUsable && !anyOpened) {
        return std::nullopt;
    }

    std::vector<pollfd> polls;
    while (!pending.empty()) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            break;
        }
        // Rebuilt each round in the order of `pending`, so polls[k] and pending[k] are the same
        // socket below.
        polls.clear();
        for (const auto& a : pending) {
            polls.push_back({a.fd, POLLOUT, 0});
        }
        // Rounded up: with 0.4 ms left poll waits 1 ms, where cutting down to 0 would make the
        // loop spin until the deadline.
        const int wait =
            static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
        const int ready = ::poll(polls.data(), polls.size(), wait);
        // The time left is worked out anew, so signals do not extend the deadline.
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;
        }
        const auto at = Clock::now();
        std::vector<Attempt> still;
        for (std::size_t k = 0; k < pending.size(); ++k) {
            if (polls[k].revents == 0) {
                still.push_back(pending[k]);
                continue;
            }
            // An event only means that the connect has settled: a refused one wakes poll as well,
            // and SO_ERROR tells the two apart.
            int error = 0;
            socklen_t errorSize = sizeof(error);
            if (::getsockopt(pending[k].fd, SOL_SOCKET, SO_ERROR, &error, &errorSize) == 0 &&
                error == 0) {
                times[pending[k].target] = at - pending[k].started;
            }
            ::close(pending[k].fd);
        }
        pending.swap(still);
    }
    for (const auto& a : pending) {
        ::close(a.fd);
    }

    return answeredTargets(targets, times);
}

}  // namespace kestrix::platform
