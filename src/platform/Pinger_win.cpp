// ICMP echo on Windows: IcmpSendEcho2 needs no privilege. Every request is
// asynchronous and completes through an APC, which this thread collects in
// alertable waits.

// Order matters: winsock2.h before windows.h, iphlpapi.h before icmpapi.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <winternl.h>

#include <iphlpapi.h>

#include <icmpapi.h>

#include <algorithm>
#include <array>
#include <memory>
#include <random>

#include "src/platform/PingFacility.h"

namespace kestrix::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kTokenSize = 16;
constexpr DWORD kReplySize = sizeof(ICMP_ECHO_REPLY) + kTokenSize + 8 + sizeof(IO_STATUS_BLOCK);

class EchoRound;

// The completion routine's parameter type: PIO_APC_ROUTINE in the Windows
// SDK, a bare FARPROC in other headers. The routine is an APC routine either way.
template <typename>
struct ThirdParameter;
template <typename R, typename A, typename B, typename C, typename... Rest>
struct ThirdParameter<R(WINAPI*)(A, B, C, Rest...)> {
    using type = C;
};
using ApcParameter = ThirdParameter<decltype(&::IcmpSendEcho2)>::type;

// One request in flight. The system writes into `buffer` until the request
// completes, so a Request lives until its APC has run.
struct Request {
    EchoRound* round = nullptr;
    std::size_t target = 0;
    Clock::time_point sentAt;
    std::array<unsigned char, kReplySize> buffer{};
};

class EchoRound {
public:
    EchoRound(HANDLE icmp, const std::vector<PingTarget>& targets)
        : icmp_(icmp),
          targets_(targets),
          addresses_(targets.size()),
          usable_(targets.size(), false),
          times_(targets.size()) {
        std::random_device random;
        for (auto& byte : token_) {
            byte = static_cast<unsigned char>(random());
        }
        for (std::size_t i = 0; i < targets.size(); ++i) {
            IN_ADDR a{};
            usable_[i] = ::InetPtonA(AF_INET, targets[i].address.c_str(), &a) == 1;
            addresses_[i] = a.S_un.S_addr;
            if (usable_[i]) {
                ++waiting_;
            }
        }
    }

    ~EchoRound() {
        // A request the system still holds must not be freed under it; this
        // can only happen if its APC never came, so leaking is the safe end.
        if (outstanding_ > 0) {
            for (auto& r : requests_) {
                r->round = nullptr;  // a late APC then finds no round to report to
                r.release();
            }
        }
    }

    std::vector<PingReply> run(std::chrono::milliseconds timeout, int tries) {
        const auto start = Clock::now();
        const auto deadline = start + timeout;
        // Each request expires with its round: IcmpSendEcho2 drops a reply
        // that comes after the request's own time-out.
        const auto roundLength = timeout / tries;
        for (int round = 0; round < tries && waiting_ > 0; ++round) {
            waitUntil(start + roundLength * round);
            if (waiting_ == 0) {
                break;
            }
            const auto roundEnd = std::min(deadline, start + roundLength * (round + 1));
            for (std::size_t i = 0; i < targets_.size(); ++i) {
                if (usable_[i] && !times_[i]) {
                    send(i, roundEnd);
                }
            }
        }
        waitUntil(deadline);
        // Expired requests still owe their APC; collect them before the
        // buffers go, with a bound in case the system never delivers.
        const auto drainLimit = Clock::now() + std::chrono::seconds(1);
        while (outstanding_ > 0 && Clock::now() < drainLimit) {
            ::SleepEx(20, TRUE);
        }

        return answeredTargets(targets_, times_);
    }

private:
    static VOID NTAPI completed(PVOID context, PIO_STATUS_BLOCK, ULONG) {
        auto* request = static_cast<Request*>(context);
        if (request->round) {
            request->round->accept(*request, Clock::now());
        }
    }

    void send(std::size_t target, Clock::time_point expires) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(expires - Clock::now());
        if (left.count() <= 0) {
            return;
        }
        auto request = std::make_unique<Request>();
        request->round = this;
        request->target = target;
        request->sentAt = Clock::now();
        const DWORD result = ::IcmpSendEcho2(
            icmp_, nullptr,
            reinterpret_cast<ApcParameter>(reinterpret_cast<void (*)()>(&EchoRound::completed)),
            request.get(), addresses_[target], token_.data(), static_cast<WORD>(token_.size()),
            nullptr, request->buffer.data(), static_cast<DWORD>(request->buffer.size()),
            static_cast<DWORD>(left.count()));
        if (result == 0 && ::GetLastError() != ERROR_IO_PENDING) {
            return;  // unreachable from here: silent this round
        }
        ++outstanding_;
        requests_.push_back(std::move(request));
    }

    void accept(Request& request, Clock::time_point at) {
        --outstanding_;
        if (::IcmpParseReplies(request.buffer.data(), static_cast<DWORD>(request.buffer.size())) ==
            0) {
            return;
        }
        const auto* reply = reinterpret_cast<const ICMP_ECHO_REPLY*>(request.buffer.data());
        const std::size_t target = request.target;
        if (reply->Status != IP_SUCCESS || reply->Address != addresses_[target] ||
            reply->DataSize != token_.size() ||
            !std::equal(token_.begin(), token_.end(),
                        static_cast<const unsigned char*>(reply->Data))) {
            return;
        }
        if (!times_[target]) {
            times_[target] = at - request.sentAt;
            --waiting_;
        }
    }

    void waitUntil(Clock::time_point until) {
        while (waiting_ > 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
            if (left.count() <= 0) {
                return;
            }
            ::SleepEx(static_cast<DWORD>(left.count()), TRUE);
        }
    }

    HANDLE icmp_;
    const std::vector<PingTarget>& targets_;
    std::vector<IPAddr> addresses_;
    std::vector<bool> usable_;
    std::vector<std::optional<std::chrono::nanoseconds>> times_;
    std::size_t waiting_ = 0;
    std::size_t outstanding_ = 0;
    std::array<unsigned char, kTokenSize> token_{};
    std::vector<std::unique_ptr<Request>> requests_;
};

}  // namespace

std::vector<PingMethod> pingMethods() {
    return {PingMethod::IcmpWindows};
}

std::optional<std::vector<PingReply>> pingWith(PingMethod method,
                                               const std::vector<PingTarget>& targets,
                                               std::chrono::milliseconds timeout, int tries) {
    if (method != PingMethod::IcmpWindows) {
        return std::nullopt;
    }
    const HANDLE icmp = ::IcmpCreateFile();
    if (icmp == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    std::vector<PingReply> replies;
    if (tries > 0 && timeout > std::chrono::milliseconds::zero()) {
        replies = EchoRound(icmp, targets).run(timeout, tries);
    }
    ::IcmpCloseHandle(icmp);
    return replies;
}

}  // namespace kestrix::platform
