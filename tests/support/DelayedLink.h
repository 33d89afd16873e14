#pragma once

// A link of a test's or benchmark's own between two ports on 127.0.0.1, on a
// thread of its own. With a delay it is a slow network: every segment is
// held for `delay` on the way, in either direction, and so is the TCP
// handshake, as a real link's round trip makes it (there is no netem
// here). The kernel completes the client's connect at once; the link then
// connects on after `delay` (the SYN on its way) and holds what the client
// sends first until the client's connect would have completed and the
// bytes arrived (three times `delay` after the accept), so that a client
// that writes as soon as it is connected sees its first answer two round
// trips after connecting, as over a real link. It may be switched off:
// then it takes connections and never answers, as a relay whose port is
// open and whose TLS is blocked on the way.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrix::test {

// Forwards 127.0.0.1:port() (`port`, or a free one when 0) to
// 127.0.0.1:`target`.
class DelayedLink {
public:
    using Clock = std::chrono::steady_clock;
    using tcp = asio::ip::tcp;

    DelayedLink(int target, std::chrono::milliseconds delay, int port = 0)
        : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}),
          target_(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(target)),
          delay_(delay) {
        asio::co_spawn(io_, accept(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~DelayedLink() {
        io_.stop();
        thread_.join();
    }
    int port() const { return acceptor_.local_endpoint().port(); }
    // The bytes passed from the target's side so far.
    std::uint64_t bytesBack() const { return bytesBack_; }
    // What the client of each connection sent first (up to kTapped bytes),
    // in the order the connections came.
    static constexpr std::size_t kTapped = 16 * 1024;
    std::vector<std::string> clientFirstBytes() {
        std::lock_guard lock(tapMutex_);
        return {taps_.begin(), taps_.end()};
    }
    // Off: new connections are taken and never answered; on: forwarded.
    void forward(bool on) { forwarding_ = on; }

private:
    struct Held {
        Clock::time_point due;
        std::string bytes;
    };
    // At most this much waits in one direction: a reader that is ahead
    // waits for the writer, as a network's queue would make it.
    static constexpr std::size_t kMaxHeld = 8 * 1024 * 1024;

    asio::awaitable<void> accept() {
        for (;;) {
            std::error_code error;
            auto near = std::make_shared<tcp::socket>(
                co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, error)));
            if (error) {
                // Out of descriptors, say: a moment later there may be some.
                asio::steady_timer pause(io_, std::chrono::milliseconds(10));
                co_await pause.async_wait(asio::use_awaitable);
                continue;
            }
            if (!forwarding_) {
                silent_.push_back(near);
                continue;
            }
            asio::co_spawn(io_, link(near), asio::detached);
        }
    }

    asio::awaitable<void> link(std::shared_ptr<tcp::socket> near) {
        const auto accepted = Clock::now();
        auto far = std::make_shared<tcp::socket>(io_);
        if (delay_.count() > 0) {
            asio::steady_timer syn(io_, accepted + delay_);
            co_await syn.async_wait(asio::use_awaitable);
        }
        std::error_code error;
        co_await far->async_connect(target_, asio::redirect_error(asio::use_awaitable, error));
        if (error) {
            co_return;
        }
        near->set_option(tcp::no_delay(true), error);
        far->set_option(tcp::no_delay(true), error);
        std::string* tap = nullptr;
        {
            std::lock_guard lock(tapMutex_);
            tap = &taps_.emplace_back();
        }
        asio::co_spawn(io_, pass(near, far, accepted + 2 * delay_, nullptr, tap), asio::detached);
        asio::co_spawn(io_, pass(far, near, accepted, &bytesBack_, nullptr), asio::detached);
    }

    // Bytes read from `from` are sent on `delay` after they were read, and
    // not before `delay` after `sentFrom` (when they could have been sent).
    asio::awaitable<void> pass(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to,
                               Clock::time_point sentFrom, std::atomic<std::uint64_t>* count,
                               std::string* tap) {
        auto queue = std::make_shared<std::deque<Held>>();
        auto held = std::make_shared<std::size_t>(0);
        auto ended = std::make_shared<bool>(false);
        asio::co_spawn(io_, deliver(to, queue, held, ended), asio::detached);
        asio::steady_timer pause(io_);
        std::vector<char> buffer(64 * 1024);
        for (;;) {
            while (*held > kMaxHeld) {
                pause.expires_after(std::chrono::milliseconds(1));
                co_await pause.async_wait(asio::use_awaitable);
            }
            std::error_code error;
            const auto n = co_await from->async_read_some(
                asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
            if (error) {
                *ended = true;
                co_return;
            }
            queue->push_back(
                {std::max(Clock::now(), sentFrom) + delay_, std::string(buffer.data(), n)});
            *held += n;
            if (count) {
                *count += n;
            }
            if (tap) {
                std::lock_guard lock(tapMutex_);
                tap->append(buffer.data(), std::min(n, kTapped - std::min(kTapped, tap->size())));
            }
        }
    }

    asio::awaitable<void> deliver(std::shared_ptr<tcp::socket> to,
                                  std::shared_ptr<std::deque<Held>> queue,
                                  std::shared_ptr<std::size_t> held, std::shared_ptr<bool> ended) {
        asio::steady_timer wait(io_);
        for (;;) {
            if (queue->empty()) {
                if (*ended) {
                    std::error_code ignored;
                    to->shutdown(tcp::socket::shutdown_send, ignored);
                    co_return;
                }
                wait.expires_after(std::chrono::milliseconds(1));
                co_await wait.async_wait(asio::use_awaitable);
                continue;
            }
            wait.expires_at(queue->front().due);
            co_await wait.async_wait(asio::use_awaitable);
            const std::string bytes = std::move(queue->front().bytes);
            queue->pop_front();
            *held -= bytes.size();
            std::error_code error;
            co_await asio::async_write(*to, asio::buffer(bytes),
                                       asio::redirect_error(asio::use_awaitable, error));
            if (error) {
                co_return;
            }
        }
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    tcp::endpoint target_;
    std::chrono::milliseconds delay_;
    std::atomic<bool> forwarding_{true};
    std::atomic<std::uint64_t> bytesBack_{0};
    std::mutex tapMutex_;
    std::deque<std::string> taps_;  // a deque: the links hold pointers into it
    std::vector<std::shared_ptr<tcp::socket>> silent_;
    std::thread thread_;
};

}  // namespace kestrix::test
