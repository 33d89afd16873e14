// A user-space ICMP echo responder for test hosts in a network namespace.
//
//   echo_responder [--exit-after SECONDS] ADDRESS:DELAY_MS[:MODE]...
//
// Answers echo requests to each ADDRESS after DELAY_MS, from that address.
// MODE changes the answer: "third" answers only every third request to the
// address (the third try of one operation), "badtoken" alters the payload,
// "badseq" alters the sequence number. Requests to any other address go
// unanswered, so the caller should switch the kernel's own answers off in
// the namespace (net.ipv4.icmp_echo_ignore_all=1). Prints "ready" once it
// listens; ends after --exit-after seconds (default 60) or when killed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <queue>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// What to answer for one address. Requests are counted by ICMP identifier, so that pingers with
// different identifiers do not disturb each other's count in mode "third".
struct Host {
    std::chrono::milliseconds delay{0};
    std::string mode;
    int sendFd = -1;
    std::map<std::uint16_t, int> requestsById;
};

// A reply waiting for its time. Here from is the pinged address, which finds the sending socket,
// and to is the one who asked. The reversed comparison puts the earliest reply on top of the
// queue.
struct Pending {
    Clock::time_point due;
    in_addr_t from;
    sockaddr_in to;
    std::vector<std::uint8_t> message;
    bool operator>(const Pending& other) const { return due > other.due; }
};

// The Internet checksum: the inverted one's complement sum of big-endian 16-bit words, an odd last
// byte counting as the high half of a word. For the bytes 00 00 00 00 12 34 00 01 the sum is
// 0x1235 and the result 0xedca.
std::uint16_t checksum(const std::uint8_t* data, std::size_t size) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    }
    if (size % 2) {
        sum += static_cast<std::uint32_t>(data[size - 1] << 8);
    }
    // Carries are added back in until none is left: 0x1fffe becomes 0xffff.
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(~sum);
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "echo_responder: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    int exitAfter = 60;
    std::map<in_addr_t, Host> hosts;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--exit-after" && i + 1 < argc) {
            exitAfter = std::atoi(argv[++i]);
            continue;
        }
        const auto colon = arg.find(':');
        if (colon == std::string::npos) {
            std::fprintf(stderr, "echo_responder: expected ADDRESS:DELAY_MS[:MODE], got %s\n",
                         arg.c_str());
            return 2;
        }
        in_addr address{};
        if (::inet_pton(AF_INET, arg.substr(0, colon).c_str(), &address) != 1) {
            std::fprintf(stderr, "echo_responder: not an IPv4 address: %s\n", arg.c_str());
            return 2;
        }
        Host host;
        const std::string rest = arg.substr(colon + 1);
        const auto second = rest.find(':');
        host.delay = std::chrono::milliseconds(std::atoi(rest.substr(0, second).c_str()));
        if (second != std::string::npos) {
            host.mode = rest.substr(second + 1);
        }
        // An address given twice keeps its last entry.
        hosts[address.s_addr] = host;
    }

    // Left unbound, so this one socket receives the requests to every address. It is open before
    // "ready" is printed, so a request sent right after that waits in its buffer.
    const int receiveFd = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (receiveFd < 0) {
        fail("raw ICMP socket");
    }
    for (auto& [address, host] : hosts) {
        // One socket bound to each address, so that each reply leaves from
        // the address that was pinged.
        host.sendFd = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = address;
        if (host.sendFd < 0 ||
            ::bind(host.sendFd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
            fail("bind a reply socket");
        }
    }
    std::printf("ready\n");
    // Output to a pipe is buffered, and without the flush a waiting parent would not see the line.
    std::fflush(stdout);

    std::priority_queue<Pending, std::vector<Pending>, std::greater<>> pending;
    const auto end = Clock::now() + std::chrono::seconds(exitAfter);
    std::uint8_t buffer[1500];
    while (Clock::now() < end) {
        while (!pending.empty() && pending.top().due <= Clock::now()) {
            // A reference into the queue, so the reply must be sent before pop() destroys it.
            const Pending& reply = pending.top();
            ::sendto(hosts[reply.from].sendFd, reply.message.data(), reply.message.size(), 0,
                     reinterpret_cast<const sockaddr*>(&reply.to), sizeof(reply.to));
            pending.pop();
        }
        auto wake = end;
        if (!pending.empty()) {
            wake = std::min(wake, pending.top().due);
        }
        // Rounded up, since rounding down would turn the last part of a millisecond into a wait of
        // 0 and keep the loop spinning until the reply is due.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now());
        pollfd p{receiveFd, POLLIN, 0};
        // A time-out and an interrupted wait both go back to the top, where due replies are sent.
        if (::poll(&p, 1, static_cast<int>(std::max<long long>(0, wait.count()))) <= 0) {
            continue;
        }
        sockaddr_in from{};
        socklen_t fromSize = sizeof(from);
        const ssize_t n = ::recvfrom(receiveFd, buffer, sizeof(buffer), 0,
                                     reinterpret_cast<sockaddr*>(&from), &fromSize);
        if (n < 20) {
            continue;
        }
        // A raw IPv4 socket delivers the IP header too. Its length is in the low four bits of the
        // first byte, in units of 4 bytes: 0x45 gives 20. The 8 bytes required after it are the
        // ICMP header.
        const std::size_t headerSize = static_cast<std::size_t>(buffer[0] & 0x0f) * 4;
        if (static_cast<std::size_t>(n) < headerSize + 8) {
            continue;
        }
        in_addr_t destination;
        // The destination is at offset 16 of the IP header. It is copied in network byte order,
        // the same form inet_pton gave the keys of hosts.
        std::memcpy(&destination, buffer + 16, sizeof(destination));
        std::uint8_t* icmp = buffer + headerSize;
        const std::size_t icmpSize = static_cast<std::size_t>(n) - headerSize;
        const auto host = hosts.find(destination);
        // Type 8 with code 0 is an echo request; the socket sees other ICMP messages as well.
        if (icmp[0] != 8 || icmp[1] != 0 || host == hosts.end()) {
            continue;
        }
        const auto id = static_cast<std::uint16_t>(icmp[4] << 8 | icmp[5]);
        // Counting starts at 1, so mode "third" drops requests 1 and 2, answers 3, and next
        // answers 6.
        const int count = ++host->second.requestsById[id];
        const std::string& mode = host->second.mode;
        if (mode == "third" && count % 3 != 0) {
            continue;
        }
        // The copy keeps the identifier, sequence number and payload by which a pinger matches a
        // reply; type 0 below makes it an echo reply.
        Pending reply{Clock::now() + host->second.delay, destination, from,
                      std::vector<std::uint8_t>(icmp, icmp + icmpSize)};
        reply.message[0] = 0;
        // Without a payload the last byte would belong to the header, so such a reply stays
        // unaltered.
        if (mode == "badtoken" && icmpSize > 8) {
            reply.message.back() ^= 0xff;
        } else if (mode == "badseq") {
            // Flips the top bit of the sequence number: 1 becomes 32769.
            reply.message[6] ^= 0x80;
        }
        // The checksum is taken with its own field at zero and after the changes above, so an
        // altered reply still has a valid checksum and the pinger has to notice the wrong content
        // itself.
        reply.message[2] = reply.message[3] = 0;
        const std::uint16_t sum = checksum(reply.message.data(), reply.message.size());
        reply.message[2] = static_cast<std::uint8_t>(sum >> 8);
        reply.message[3] = static_cast<std::uint8_t>(sum);
        pending.push(std::move(reply));
    }
    return 0;
}
