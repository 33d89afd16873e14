// ICMP echo on Linux and macOS: one socket for every target, all requests
// sent at once, replies collected with poll.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <random>
#include <unordered_map>

#include "src/platform/PingFacility.h"
#include "src/platform/TcpPinger_posix.h"

namespace kestrix::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kEchoRequest = 8;
constexpr std::uint8_t kEchoReply = 0;
constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kTokenSize = 16;
// Replies are read between sends as well, so that a burst of a few hundred
// loopback replies never overflows the socket's receive buffer.
constexpr std::size_t kSendsBetweenReads = 16;

class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

std::uint16_t checksum(const std::uint8_t* data, std::size_t size) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    }
    if (size % 2) {
        sum += static_cast<std::uint32_t>(data[size - 1] << 8);
    }
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(~sum);
}

int milliseconds(Clock::duration d) {
    if (d <= Clock::duration::zero()) {
        return 0;
    }
    // Rounded up, so that a wait never ends just before its deadline.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(d).count());
}

// One echo operation over one socket. Each request carries its own sequence
// number, so a late answer to an earlier round is still timed from the
// request it answers. A reply counts only when its sequence number is one we
// sent, it comes from the address that request went to and it carries this
// operation's random token: other programs' pings and stray ICMP never count.
class EchoRound {
public:
    EchoRound(int fd, bool raw, const std::vector<PingTarget>& targets)
        : fd_(fd),
          raw_(raw),
          targets_(targets),
          addresses_(targets.size()),
          usable_(targets.size(), false),
          times_(targets.size()) {
        std::random_device random;
        id_ = static_cast<std::uint16_t>(random());
        nextSeq_ = static_cast<std::uint16_t>(random());
        for (auto& byte : token_) {
            byte = static_cast<std::uint8_t>(random());
        }
        for (std::size_t i = 0; i < targets.size(); ++i) {
            sockaddr_in& a = addresses_[i];
            a.sin_family = AF_INET;
            usable_[i] = ::inet_pton(AF_INET, targets[i].address.c_str(), &a.sin_addr) == 1;
            if (usable_[i]) {
                ++waiting_;
            }
        }
    }

    std::vector<PingReply> run(std::chrono::milliseconds timeout, int tries) {
        const auto start = Clock::now();
        const auto deadline = start + timeout;
        for (int round = 0; round < tries && waiting_ > 0; ++round) {
            const auto roundStart = start + timeout * round / tries;
            receiveUntil(roundStart);
            if (waiting_ == 0 || Clock::now() >= deadline) {
                break;
            }
            sendToSilent();
        }
        receiveUntil(deadline);

        return answeredTargets(targets_, times_);
    }

private:
    struct Sent {
        std::size_t target;
        Clock::time_point at;
    };

    void sendToSilent() {
        std::size_t sinceRead = 0;
        for (std::size_t i = 0; i < targets_.size(); ++i) {
            if (!usable_[i] || times_[i]) {
                continue;
            }
            send(i);
            if (++sinceRead == kSendsBetweenReads) {
                sinceRead = 0;
                receiveUntil(Clock::now());
            }
        }
    }

    void send(std::size_t target) {
        const std::uint16_t seq = nextSeq_++;
        std::array<std::uint8_t, kHeaderSize + kTokenSize> packet{};
        packet[0] = kEchoRequest;
        packet[4] = static_cast<std::uint8_t>(id_ >> 8);
        packet[5] = static_cast<std::uint8_t>(id_);
        packet[6] = static_cast<std::uint8_t>(seq >> 8);
        packet[7] = static_cast<std::uint8_t>(seq);
        std::copy(token_.begin(), token_.end(), packet.begin() + kHeaderSize);
        const std::uint16_t sum = checksum(packet.data(), packet.size());
        packet[2] = static_cast<std::uint8_t>(sum >> 8);
        packet[3] = static_cast<std::uint8_t>(sum);

        const auto* to = reinterpret_cast<const sockaddr*>(&addresses_[target]);
        for (int attempt = 0; attempt < 2; ++attempt) {
            sent_[seq] = {target, Clock::now()};
            if (::sendto(fd_, packet.data(), packet.size(), 0, to, sizeof(sockaddr_in)) >= 0) {
                return;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS && errno != EINTR) {
                break;  // unreachable from here: silent this round
            }
            // A full send queue: read what has come in and give it a moment.
            receiveUntil(Clock::now());
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, 5);
        }
        sent_.erase(seq);
    }

    // Reads replies until `until` has passed or every target has answered.
    void receiveUntil(Clock::time_point until) {
        while (waiting_ > 0) {
            pollfd p{fd_, POLLIN, 0};
            const int ready = ::poll(&p, 1, milliseconds(until - Clock::now()));
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready <= 0) {
                return;
            }
            drain();
        }
    }

    void drain() {
        std::array<std::uint8_t, 1500> buffer;
        while (waiting_ > 0) {
            sockaddr_in from{};
            socklen_t fromSize = sizeof(from);
            const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                         reinterpret_cast<sockaddr*>(&from), &fromSize);
            const auto at = Clock::now();
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;  // EAGAIN: nothing more for now
            }
            accept(buffer.data(), static_cast<std::size_t>(n), from, at);
        }
    }

    void accept(const std::uint8_t* data, std::size_t size, const sockaddr_in& from,
                Clock::time_point at) {
        // Raw sockets, and datagram sockets on macOS, deliver the IP header
        // too; Linux datagram sockets deliver the ICMP message alone.
        if (size > 0 && data[0] >> 4 == 4) {
            const std::size_t headerSize = static_cast<std::size_t>(data[0] & 0x0f) * 4;
            if (headerSize > size) {
                return;
            }
            data += headerSize;
            size -= headerSize;
        }
        if (size < kHeaderSize + kTokenSize || data[0] != kEchoReply || data[1] != 0) {
            return;
        }
        // Linux gives a datagram socket an identifier of its own choosing and
        // delivers to it only replies that carry it.
        const auto id = static_cast<std::uint16_t>(data[4] << 8 | data[5]);
        if (raw_ && id != id_) {
            return;
        }
        if (!std::equal(token_.begin(), token_.end(), data + kHeaderSize)) {
            return;
        }
        const auto seq = static_cast<std::uint16_t>(data[6] << 8 | data[7]);
        const auto sent = sent_.find(seq);
        if (sent == sent_.end()) {
            return;
        }
        const std::size_t target = sent->second.target;
        if (times_[target] || from.sin_addr.s_addr != addresses_[target].sin_addr.s_addr) {
            return;
        }
        times_[target] = at - sent->second.at;
        --waiting_;
    }

    int fd_;
    bool raw_;
    const std::vector<PingTarget>& targets_;
    std::vector<sockaddr_in> addresses_;
    std::vector<bool> usable_;
    std::vector<std::optional<std::chrono::nanoseconds>> times_;
    std::size_t waiting_ = 0;
    std::uint16_t id_ = 0;
    std::uint16_t nextSeq_ = 0;
    std::array<std::uint8_t, kTokenSize> token_{};
    std::unordered_map<std::uint16_t, Sent> sent_;
};

std::optional<std::vector<PingReply>> pingIcmp(bool raw, const std::vector<PingTarget>& targets,
                                               std::chrono::milliseconds timeout, int tries) {
    Socket socket(openNonBlockingSocket(AF_INET, raw ? SOCK_RAW : SOCK_DGRAM, IPPROTO_ICMP));
    if (socket.fd() < 0) {
        return std::nullopt;
    }
    if (tries <= 0 || timeout <= std::chrono::milliseconds::zero()) {
        return std::vector<PingReply>{};
    }
    return EchoRound(socket.fd(), raw, targets).run(timeout, tries);
}

}  // namespace

std::vector<PingMethod> pingMethods() {
    return {PingMethod::IcmpDatagram, PingMethod::IcmpRaw, PingMethod::TcpConnect};
}

std::optional<std::vector<PingReply>> pingWith(PingMethod method,
                                               const std::vector<PingTarget>& targets,
                                               std::chrono::milliseconds timeout, int tries) {
    switch (method) {
        case PingMethod::IcmpDatagram:
            return pingIcmp(false, targets, timeout, tries);
        case PingMethod::IcmpRaw:
            return pingIcmp(true, targets, timeout, tries);
        case PingMethod::TcpConnect:
            return pingTcpConnect(targets, timeout);
        case PingMethod::IcmpWindows:
            break;
    }
    return std::nullopt;
}

}  // namespace kestrix::platform
