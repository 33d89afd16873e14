#include "core/MacNetworkSource.h"

#include <spdlog/spdlog.h>

#include <asio/post.hpp>

namespace kestrix::core {

const std::vector<std::string> MacNetworkSource::kKeys = {"State:/Network/Global/IPv4",
                                                          "State:/Network/Global/IPv6"};
const std::vector<std::string> MacNetworkSource::kPatterns = {
    "State:/Network/Interface/[^/]+/IPv4", "State:/Network/Interface/[^/]+/IPv6",
    "State:/Network/Interface/[^/]+/Link"};

// What the system's threads reach: it posts to the executor, no more.
struct MacNetworkSource::Poster : std::enable_shared_from_this<Poster> {
    asio::any_io_executor executor;
    Notice notice;

    void post(const char* what) {
        asio::post(executor, [weak = weak_from_this(), what] {
            if (auto self = weak.lock()) {
                self->notice(what);
            }
        });
    }
};

MacNetworkSource::MacNetworkSource(const asio::any_io_executor& executor,
                                   std::unique_ptr<mac::SystemCalls> calls, Notice notice)
    : poster_(std::make_shared<Poster>()), calls_(std::move(calls)) {
    poster_->executor = executor;
    poster_->notice = std::move(notice);
}

MacNetworkSource::~MacNetworkSource() {
    calls_.reset();
}

int MacNetworkSource::open() {
    if (!calls_) {
        spdlog::info("changes of the network go unnoticed: no system calls for them");
        return 0;
    }
    std::weak_ptr<Poster> weak = poster_;
    const bool store = calls_->watchStore(kKeys, kPatterns, [weak] {
        if (auto poster = weak.lock()) {
            poster->post("the network's state changed");
        }
    });
    mac::SystemCalls* calls = calls_.get();
    const bool power =
        calls_->watchPower([weak, calls](std::uint32_t message, std::intptr_t argument) {
            if (message == mac::kCanSystemSleep || message == mac::kSystemWillSleep) {
                calls->allowPower(argument);
            } else if (message == mac::kSystemHasPoweredOn) {
                if (auto poster = weak.lock()) {
                    poster->post("woke from sleep");
                }
            }
        });
    if (!store) {
        spdlog::info("the dynamic store cannot be watched: changes of the network go unnoticed");
    }
    if (!power) {
        spdlog::info("no power messages: a wake is seen by the clocks alone");
    }
    return (store ? 1 : 0) + (power ? 1 : 0);
}

}  // namespace kestrix::core
