#pragma once

// The core's name look-ups, shared by every connection of one io_context
// (Resolver::of). A slow or silent name server holds up only the names
// waiting on it:
//
// - An address literal, "localhost" and names below ".localhost" need no
//   look-up (HostAddress.h); their answer is posted at once.
// - The system resolver (getaddrinfo) runs on threads of the resolver's own,
//   one for each name being looked up, up to kThreads (started when needed,
//   ended after a while with nothing to do). Each look-up may take kTimeout;
//   then its waiters get a time-out, and a thread still blocked in it
//   finishes on its own and fills the cache when it does. Only when threads
//   blocked past their time-out fill kThreads does a name wait for one.
// - One look-up per name at a time: a request for a name already being
//   looked up waits on that look-up.
// - At most kMaxPending names are being looked up or wait for a thread;
//   beyond that a request fails at once ("too many name look-ups").
// - Answers are cached kLife, failures kFailedLife (getaddrinfo gives no
//   record lifetime, so these are short and fixed), at most kCacheEntries
//   names. keep() holds a name's answer until forget(): the relay's address
//   while the relay answers.
//
// Threads: resolve(), keep(), forget(), forgetAll() and the handlers run on the
// io_context's single thread; the look-up threads only post results back.
// When the io_context is destroyed, pending requests are dropped and a
// thread blocked in a look-up ends when the look-up returns.

#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace kestrix::core {

class Resolver : public asio::execution_context::service {
public:
    using Addresses = std::vector<asio::ip::address>;
    using Done = std::function<void(const std::error_code& error, const Addresses& addresses)>;
    // A blocking look-up of a normalized name (getaddrinfo unless replaced).
    struct Answer {
        std::error_code error;
        Addresses addresses;
    };
    using Lookup = std::function<Answer(const std::string& host)>;

    static constexpr std::size_t kThreads = 128;
    static constexpr std::size_t kMaxPending = 128;
    static constexpr std::chrono::seconds kTimeout{10};
    static constexpr std::chrono::seconds kLife{60};
    static constexpr std::chrono::seconds kFailedLife{5};
    static constexpr std::size_t kCacheEntries = 1024;

    // What the resolver has done since it started, for tests and the log.
    struct Counts {
        std::uint64_t lookups = 0;   // handed to the system resolver
        std::uint64_t cached = 0;    // answered from the cache
        std::uint64_t joined = 0;    // waited on a look-up already under way
        std::uint64_t timedOut = 0;  // look-ups given up after kTimeout
        std::uint64_t refused = 0;   // over kMaxPending
    };

    static asio::execution_context::id id;

    explicit Resolver(asio::io_context& io);
    ~Resolver() override;
    // The resolver of the io_context behind `executor`.
    static Resolver& of(const asio::any_io_executor& executor);

    // `done` runs later on the io_context, never within resolve(); with an
    // error, or with at least one address.
    void resolve(const std::string& host, Done done);
    // The answer known without a look-up (literal, localhost, cached), if any.
    const Addresses* known(const std::string& host);
    void keep(const std::string& host);
    void forget(const std::string& host);
    // A new network may answer names otherwise (another name server, split
    // views): every cached answer goes, the kept ones too. Look-ups under
    // way still fill the cache when they end.
    void forgetAll() { cache_.clear(); }

    const Counts& counts() const { return counts_; }
    // In place of getaddrinfo and kTimeout, for tests; before the first
    // look-up.
    void replaceLookup(Lookup lookup, std::chrono::milliseconds timeout = kTimeout);

    // The error category of the resolver's own failures.
    enum class Error { TimedOut = 1, TooMany, NotFound };
    static const std::error_category& category();

private:
    struct Shared;
    struct Job;
    struct Pending {
        std::shared_ptr<Job> job;
        std::vector<Done> waiters;
        std::unique_ptr<asio::steady_timer> timer;
    };
    struct Cached {
        std::error_code error;
        Addresses addresses;
        std::chrono::steady_clock::time_point expires;
        bool kept = false;
    };

    void shutdown() override;
    void start(const std::string& host, Pending& pending);
    void timedOut(const std::string& host, const std::shared_ptr<Job>& job);
    void finished(const std::shared_ptr<Job>& job, Answer answer);
    void store(const std::string& host, const Answer& answer);
    void post(Done done, std::error_code error, Addresses addresses);

    asio::io_context& io_;
    std::chrono::milliseconds timeout_ = kTimeout;
    std::shared_ptr<Shared> shared_;
    std::unordered_map<std::string, Pending> pending_;
    std::unordered_map<std::string, Cached> cache_;
    Counts counts_;
};

std::error_code make_error_code(Resolver::Error error);

}  // namespace kestrix::core

template <>
struct std::is_error_code_enum<kestrix::core::Resolver::Error> : std::true_type {};
