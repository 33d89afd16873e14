#pragma once

// A name server of the test's own and a SOCKS5 UDP client, for the core's
// name tests and the names benchmark. Both run in namespaces of their own
// (tests/support/OwnNamespaces.cpp): the server on 127.0.0.1:53 of the
// network namespace, named by an /etc/resolv.conf bound over the system's in
// the mount namespace, with /run hidden so that no local name service
// answers in its place.

#include <poll.h>
#include <sys/mount.h>

#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/integration/test_core_clients.h"
#include "tests/support/TempHome.h"

namespace kestrix::test {

using namespace std::chrono_literals;

// Waits up to `limit` for `socket` to have a datagram.
bool readable(int fd, std::chrono::milliseconds limit) {
    pollfd ready{fd, POLLIN, 0};
    return ::poll(&ready, 1, static_cast<int>(limit.count())) == 1;
}

// 127.0.0.1:53: counts the queries it gets and answers every A query with
// 127.0.0.1 (other types with no record), except for names that start with
// "silent", or for all in Mode::Silent.
class NameServer {
public:
    enum class Mode { Answer, Silent };

    NameServer() : socket_(io_, {asio::ip::make_address("127.0.0.1"), 53}) {
        thread_ = std::thread([this] { serve(); });
    }
    ~NameServer() {
        stop_ = true;
        thread_.join();
    }
    void setMode(Mode mode) { mode_ = mode; }
    // A queries for `name` since the start, and queries of any kind for
    // names ending in `suffix`.
    int aQueries(const std::string& name) {
        const std::lock_guard lock(mutex_);
        return a_[name];
    }
    int queriesEndingIn(const std::string& suffix) {
        const std::lock_guard lock(mutex_);
        int count = 0;
        for (const auto& name : all_) {
            count += name.size() >= suffix.size() &&
                     name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
        }
        return count;
    }

    int aQueriesStartingWith(const std::string& prefix) {
        const std::lock_guard lock(mutex_);
        int count = 0;
        for (const auto& [name, n] : a_) {
            count += name.rfind(prefix, 0) == 0 ? n : 0;
        }
        return count;
    }

private:
    void serve() {
        std::array<char, 1500> buffer;
        while (!stop_) {
            if (!readable(socket_.native_handle(), 100ms)) {
                continue;
            }
            asio::ip::udp::endpoint from;
            std::error_code error;
            const auto n = socket_.receive_from(asio::buffer(buffer), from, 0, error);
            if (error || n < 17) {
                continue;
            }
            std::string name;
            std::size_t at = 12;
            while (at < n && buffer[at] != 0) {
                const auto length = static_cast<unsigned char>(buffer[at]);
                if (!name.empty()) {
                    name += '.';
                }
                name.append(&buffer[at + 1], std::min<std::size_t>(length, n - at - 1));
                at += length + 1;
            }
            if (at + 5 > n) {
                continue;
            }
            const bool typeA = buffer[at + 1] == 0 && buffer[at + 2] == 1;
            const std::size_t questionEnd = at + 5;
            {
                const std::lock_guard lock(mutex_);
                all_.push_back(name);
                if (typeA) {
                    ++a_[name];
                }
            }
            if (mode_ == Mode::Silent || name.rfind("silent", 0) == 0) {
                continue;
            }
            std::string answer(buffer.data(), questionEnd);
            answer[2] = static_cast<char>(0x80 | (buffer[2] & 0x01));  // QR, RD as asked
            answer[3] = static_cast<char>(0x80);                       // RA, no error
            const char counts[] = {0, 1, 0, static_cast<char>(typeA ? 1 : 0), 0, 0, 0, 0};
            answer.replace(4, 8, counts, 8);
            if (typeA) {
                const char record[] = {'\xc0', 12, 0, 1, 0, 1, 0, 0, 1, 44, 0, 4, 127, 0, 0, 1};
                answer.append(record, sizeof record);
            }
            socket_.send_to(asio::buffer(answer), from, 0, error);
        }
    }

    asio::io_context io_;
    asio::ip::udp::socket socket_;
    std::atomic<Mode> mode_{Mode::Answer};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::map<std::string, int> a_;
    std::vector<std::string> all_;
    std::thread thread_;
};

// A SOCKS5 UDP ASSOCIATE of the test's own: its request names `named` (or
// 0.0.0.0:0), its datagrams name a host name or an IPv4 address.
class UdpThroughCore {
public:
    UdpThroughCore(int proxyPort, bool nameOwnEndpoint)
        : control_(proxyPort), socket_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        control_.send(std::string("\x05\x01\x00", 3));
        if (control_.receiveExactly(2) != std::string("\x05\x00", 2)) {
            throw std::runtime_error("the proxy refused the SOCKS5 greeting");
        }
        std::string request("\x05\x03\x00\x01\x7f\x00\x00\x01", 8);
        const auto port = nameOwnEndpoint ? socket_.local_endpoint().port() : 0;
        if (!nameOwnEndpoint) {
            request.replace(4, 4, std::string(4, '\0'));
        }
        request += static_cast<char>(port >> 8);
        request += static_cast<char>(port & 0xff);
        control_.send(request);
        const auto reply = control_.receiveExactly(10);
        if (reply.size() != 10 || reply[1] != 0 || reply[3] != 1) {
            throw std::runtime_error("the proxy refused UDP ASSOCIATE");
        }
        association_ = {asio::ip::make_address("127.0.0.1"),
                        static_cast<unsigned short>(static_cast<unsigned char>(reply[8]) << 8 |
                                                    static_cast<unsigned char>(reply[9]))};
    }

    const asio::ip::udp::endpoint& association() const { return association_; }

    static std::string datagram(const std::string& host, int port, std::string_view payload) {
        std::string bytes("\x00\x00\x00", 3);
        std::error_code notAddress;
        const auto address = asio::ip::make_address_v4(host, notAddress);
        if (notAddress) {
            bytes += '\x03';
            bytes += static_cast<char>(host.size());
            bytes += host;
        } else {
            bytes += '\x01';
            const auto raw = address.to_bytes();
            bytes.append(reinterpret_cast<const char*>(raw.data()), raw.size());
        }
        bytes += static_cast<char>(port >> 8);
        bytes += static_cast<char>(port & 0xff);
        bytes += payload;
        return bytes;
    }
    void send(const std::string& host, int port, std::string_view payload) {
        socket_.send_to(asio::buffer(datagram(host, port, payload)), association_);
    }
    // The payload of the next datagram within `limit`, without its header.
    std::optional<std::string> receive(std::chrono::milliseconds limit = 3s) {
        if (!readable(socket_.native_handle(), limit)) {
            return std::nullopt;
        }
        std::array<char, 65536> buffer;
        const auto n = socket_.receive(asio::buffer(buffer));
        if (n < 10 || buffer[3] != 1) {
            return std::nullopt;
        }
        return std::string(buffer.data() + 10, n - 10);
    }

private:
    RawConnection control_;
    asio::io_context io_;
    asio::ip::udp::socket socket_;
    asio::ip::udp::endpoint association_;
};

// Binds a resolv.conf naming 127.0.0.1 (each query waits 30 s for its
// answer) over /etc/resolv.conf and hides /run, until it goes.
class ResolvConfOfOurOwn {
public:
    ResolvConfOfOurOwn() {
        writeFile(dir_.path() / "resolv.conf",
                  "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
        bound_ = ::mount((dir_.path() / "resolv.conf").c_str(), "/etc/resolv.conf", nullptr,
                         MS_BIND, nullptr) == 0;
        runHidden_ =
            bound_ && ::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=755") == 0;
    }
    ~ResolvConfOfOurOwn() {
        if (runHidden_) {
            ::umount2("/run", MNT_DETACH);
        }
        if (bound_) {
            ::umount2("/etc/resolv.conf", MNT_DETACH);
        }
    }
    bool ok() const { return runHidden_; }

private:
    TempDir dir_;
    bool bound_ = false;
    bool runHidden_ = false;
};

}  // namespace kestrix::test
