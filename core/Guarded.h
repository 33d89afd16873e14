#pragma once

// Completion handlers of one connection. An exception thrown inside one is
// logged and ends that connection alone; it never reaches the io_context's
// thread, which serves every other connection too.

#include <spdlog/spdlog.h>

#include <concepts>
#include <exception>
#include <memory>
#include <utility>

namespace kestrix::core {

// `handler` as a completion handler that calls `owner->fail()` when it
// throws; `owner` is kept alive until the handler has run.
template <typename Owner, typename Handler>
auto guarded(std::shared_ptr<Owner> owner, Handler handler) {
    // Constrained, so that Asio can tell which completion signature fits.
    return [owner = std::move(owner), handler = std::move(handler)](auto&&... args) mutable
        requires std::invocable<Handler&, decltype(args)...>
    {
        try {
            handler(std::forward<decltype(args)>(args)...);
        } catch (const std::exception& error) {
            spdlog::error("a connection failed and is closed: {}", error.what());
            owner->fail();
        }
    };
}

}  // namespace kestrix::core
