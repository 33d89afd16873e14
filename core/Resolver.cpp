#include "core/Resolver.h"

#include <algorithm>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/HostAddress.h"

namespace kestrix::core {
namespace {

// A thread with nothing to do for this long ends; the next burst starts
// threads again.
constexpr std::chrono::seconds kThreadIdle{30};

class ErrorCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "kestrix.resolver"; }
    std::string message(int value) const override {
        switch (static_cast<Resolver::Error>(value)) {
            case Resolver::Error::TimedOut:
                return "the name look-up took longer than " +
                       std::to_string(Resolver::kTimeout.count()) + " s";
            case Resolver::Error::TooMany:
                return "too many name look-ups under way";
            case Resolver::Error::NotFound:
                return "the name has no address";
        }
        return "name look-up failed";
    }
};

Resolver::Answer systemLookup(asio::ip::tcp::resolver& resolver, const std::string& host) {
    Resolver::Answer answer;
    const auto results = resolver.resolve(host, "", answer.error);
    for (const auto& entry : results) {
        const auto address = entry.endpoint().address();
        if (std::find(answer.addresses.begin(), answer.addresses.end(), address) ==
            answer.addresses.end()) {
            answer.addresses.push_back(address);
        }
    }
    if (!answer.error && answer.addresses.empty()) {
        answer.error = Resolver::Error::NotFound;
    }
    return answer;
}

}  // namespace

asio::execution_context::id Resolver::id;

const std::error_category& Resolver::category() {
    static const ErrorCategory instance;
    return instance;
}

std::error_code make_error_code(Resolver::Error error) {
    return {static_cast<int>(error), Resolver::category()};
}

// What the look-up threads share with the io_context's side; held by both,
// so a thread blocked in a look-up may outlive the resolver.
struct Resolver::Shared {
    Shared(asio::io_context::executor_type io, Resolver* resolver)
        : executor(io), owner(resolver) {}
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::shared_ptr<Job>> queue;
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool stopped = false;
    Lookup lookup;
    asio::io_context::executor_type executor;
    Resolver* owner;
};

struct Resolver::Job {
    enum State { Queued, Started, Abandoned };
    explicit Job(std::string name) : host(std::move(name)) {}
    const std::string host;
    std::atomic<int> state{Queued};
};

Resolver::Resolver(asio::io_context& io)
    : asio::execution_context::service(io),
      io_(io),
      shared_(std::make_shared<Shared>(io.get_executor(), this)) {}

Resolver::~Resolver() {
    shutdown();
}

Resolver& Resolver::of(const asio::any_io_executor& executor) {
    auto& context = asio::query(executor, asio::execution::context);
    return asio::use_service<Resolver>(static_cast<asio::io_context&>(context));
}

void Resolver::shutdown() {
    {
        const std::lock_guard lock(shared_->mutex);
        shared_->stopped = true;
        shared_->queue.clear();
    }
    shared_->wake.notify_all();
    // The waiters' handlers hold their connections; the timers must go
    // before the io_context's timer service does.
    pending_.clear();
}

void Resolver::replaceLookup(Lookup lookup, std::chrono::milliseconds timeout) {
    timeout_ = timeout;
    const std::lock_guard lock(shared_->mutex);
    shared_->lookup = std::move(lookup);
}

void Resolver::post(Done done, std::error_code error, Addresses addresses) {
    asio::post(io_, [done = std::move(done), error, addresses = std::move(addresses)] {
        done(error, addresses);
    });
}

const Resolver::Addresses* Resolver::known(const std::string& host) {
    const auto found = cache_.find(normalizedHost(host));
    if (found == cache_.end() || found->second.error) {
        return nullptr;
    }
    if (!found->second.kept && found->second.expires <= std::chrono::steady_clock::now()) {
        return nullptr;
    }
    return &found->second.addresses;
}

void Resolver::resolve(const std::string& host, Done done) {
    if (auto addresses = addressesWithoutLookup(host)) {
        post(std::move(done), {}, std::move(*addresses));
        return;
    }
    const std::string name = normalizedHost(host);
    if (const auto found = cache_.find(name); found != cache_.end()) {
        if (found->second.kept || found->second.expires > std::chrono::steady_clock::now()) {
            ++counts_.cached;
            post(std::move(done), found->second.error, found->second.addresses);
            return;
        }
        cache_.erase(found);
    }
    if (const auto found = pending_.find(name); found != pending_.end()) {
        ++counts_.joined;
        found->second.waiters.push_back(std::move(done));
        if (!found->second.timer) {
            // The look-up outlived its time-out and a new waiter came.
            start(name, found->second);
        }
        return;
    }
    if (pending_.size() >= kMaxPending) {
        ++counts_.refused;
        post(std::move(done), Error::TooMany, {});
        return;
    }
    auto& pending = pending_[name];
    pending.waiters.push_back(std::move(done));
    pending.job = std::make_shared<Job>(name);
    ++counts_.lookups;
    bool startThread = false;
    {
        const std::lock_guard lock(shared_->mutex);
        shared_->queue.push_back(pending.job);
        // Every name gets a thread of its own while there are fewer than
        // kThreads: a silent name never holds up one that answers.
        if (shared_->queue.size() > shared_->idle && shared_->threads < kThreads) {
            ++shared_->threads;
            startThread = true;
        }
    }
    if (startThread) {
        std::thread([shared = shared_] {
            asio::io_context own;
            asio::ip::tcp::resolver resolver(own);
            std::unique_lock lock(shared->mutex);
            for (;;) {
                ++shared->idle;
                const bool woken = shared->wake.wait_for(
                    lock, kThreadIdle, [&] { return shared->stopped || !shared->queue.empty(); });
                --shared->idle;
                if (!woken || shared->stopped) {
                    break;
                }
                auto job = std::move(shared->queue.front());
                shared->queue.pop_front();
                if (job->state.exchange(Job::Started) == Job::Abandoned) {
                    continue;
                }
                const Lookup lookup = shared->lookup;
                lock.unlock();
                Answer answer = lookup ? lookup(job->host) : systemLookup(resolver, job->host);
                lock.lock();
                if (shared->stopped) {
                    break;
                }
                asio::post(shared->executor, [owner = shared->owner, job = std::move(job),
                                              answer = std::move(answer)]() mutable {
                    owner->finished(job, std::move(answer));
                });
            }
            --shared->threads;
        }).detach();
    } else {
        shared_->wake.notify_one();
    }
    start(name, pending);
}

void Resolver::start(const std::string& host, Pending& pending) {
    pending.timer = std::make_unique<asio::steady_timer>(io_, timeout_);
    pending.timer->async_wait([this, host, job = pending.job](const std::error_code& error) {
        if (!error) {
            timedOut(host, job);
        }
    });
}

void Resolver::timedOut(const std::string& host, const std::shared_ptr<Job>& job) {
    const auto found = pending_.find(host);
    if (found == pending_.end() || found->second.job != job) {
        return;
    }
    ++counts_.timedOut;
    auto waiters = std::move(found->second.waiters);
    found->second.waiters.clear();
    found->second.timer.reset();
    if (job->state.exchange(Job::Abandoned) == Job::Queued) {
        // No thread has taken it: none will.
        pending_.erase(found);
    }
    // The same name asked again soon fails at once rather than waiting
    // again for the same silence.
    store(host, {Error::TimedOut, {}});
    for (auto& done : waiters) {
        post(std::move(done), Error::TimedOut, {});
    }
}

void Resolver::finished(const std::shared_ptr<Job>& job, Answer answer) {
    const auto found = pending_.find(job->host);
    if (found == pending_.end() || found->second.job != job) {
        return;
    }
    auto waiters = std::move(found->second.waiters);
    pending_.erase(found);
    store(job->host, answer);
    for (auto& done : waiters) {
        post(std::move(done), answer.error, answer.addresses);
    }
}

void Resolver::store(const std::string& host, const Answer& answer) {
    const auto now = std::chrono::steady_clock::now();
    if (cache_.size() >= kCacheEntries && !cache_.contains(host)) {
        std::erase_if(cache_, [now](const auto& entry) {
            return !entry.second.kept && entry.second.expires <= now;
        });
        for (auto entry = cache_.begin();
             cache_.size() >= kCacheEntries && entry != cache_.end();) {
            entry = entry->second.kept ? std::next(entry) : cache_.erase(entry);
        }
    }
    auto& cached = cache_[host];
    const bool kept = cached.kept && !answer.error;
    cached = {answer.error, answer.addresses, now + (answer.error ? kFailedLife : kLife), kept};
}

void Resolver::keep(const std::string& host) {
    if (const auto found = cache_.find(normalizedHost(host)); found != cache_.end()) {
        if (!found->second.error) {
            found->second.kept = true;
        }
    }
}

void Resolver::forget(const std::string& host) {
    cache_.erase(normalizedHost(host));
}

}  // namespace kestrix::core
