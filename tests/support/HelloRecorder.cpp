#include "tests/support/HelloRecorder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kestrix::test {
namespace {

// Reads from `fd` until `bytes` holds `size` bytes; false when the peer
// ended first.
bool readUpTo(int fd, std::string& bytes, std::size_t size) {
    char buffer[4096];
    while (bytes.size() < size) {
        const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, size - bytes.size()), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

// The first TLS record on `fd`: its 5-byte header says how long it is; ""
// when the connection ends before it is whole.
std::string readRecord(int fd) {
    std::string bytes;
    if (!readUpTo(fd, bytes, 5)) {
        return "";
    }
    const std::size_t length =
        static_cast<unsigned char>(bytes[3]) << 8 | static_cast<unsigned char>(bytes[4]);
    return readUpTo(fd, bytes, 5 + length) ? bytes : "";
}

}  // namespace

HelloRecorder::HelloRecorder() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw std::runtime_error(std::string("the hello recorder cannot listen: ") +
                                 std::strerror(errno));
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

HelloRecorder::~HelloRecorder() {
    // Wakes the thread's accept, which then fails.
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
}

void HelloRecorder::serve() {
    for (;;) {
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return;
        }
        bool first = false;
        {
            std::lock_guard lock(mutex_);
            first = !record_;
        }
        if (first) {
            std::string record = readRecord(connection);
            std::lock_guard lock(mutex_);
            record_ = std::move(record);
            recorded_.notify_all();
        }
        ::close(connection);
    }
}

std::string HelloRecorder::firstRecord(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    if (!recorded_.wait_for(lock, limit, [this] { return record_.has_value(); })) {
        throw std::runtime_error("no connection reached the hello recorder");
    }
    if (record_->empty()) {
        throw std::runtime_error("the first connection ended before its first record was whole");
    }
    return *record_;
}

}  // namespace kestrix::test
