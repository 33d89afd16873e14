// Asio's headers bring winsock2.h, which must come before windows.h.
#include "core/NetworkWatch.h"

#include <windows.h>

#include <spdlog/spdlog.h>

#include <asio/post.hpp>
#include <string>
#include <vector>

namespace kestrix::core {
namespace {

// The IP helper's change notifications and the power notification, looked
// up at run time: a system (or Wine) that lacks one still runs the core,
// only without that source. The shapes are the IP helper's own
// (NotifyIpInterfaceChange, NotifyUnicastIpAddressChange and NotifyRouteChange2
// share one; the row is not read).
using ChangeCallback = void(WINAPI*)(void* context, void* row, int type);
using NotifyChange = DWORD(WINAPI*)(USHORT family, ChangeCallback callback, void* context,
                                    BOOLEAN initial, HANDLE* handle);
using CancelNotify = DWORD(WINAPI*)(HANDLE handle);

// DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS and its callback.
using PowerCallback = ULONG(CALLBACK*)(void* context, ULONG type, void* setting);
struct PowerSubscription {
    PowerCallback callback;
    void* context;
};
using RegisterPower = DWORD(WINAPI*)(DWORD flags, HANDLE recipient, void** registration);
using UnregisterPower = DWORD(WINAPI*)(void* registration);

constexpr USHORT kAnyFamily = 0;          // AF_UNSPEC
constexpr int kInitialNotification = 3;   // MibInitialNotification
constexpr DWORD kNotifyCallback = 2;      // DEVICE_NOTIFY_CALLBACK
constexpr ULONG kResumeSuspend = 7;       // PBT_APMRESUMESUSPEND
constexpr ULONG kResumeAutomatic = 0x12;  // PBT_APMRESUMEAUTOMATIC

template <typename Function>
Function lookUp(HMODULE module, const char* name) {
    if (!module) {
        return nullptr;
    }
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// What the system's threads reach: posts to the io_context, never more.
// It lives until every registration is cancelled (cancelling waits for a
// callback under way).
struct Poster : std::enable_shared_from_this<Poster> {
    asio::any_io_executor executor;
    NetworkSource::Notice notice;

    void post(const char* what) {
        asio::post(executor, [weak = weak_from_this(), what] {
            if (auto self = weak.lock()) {
                self->notice(what);
            }
        });
    }
};

void WINAPI interfaceChanged(void* context, void*, int type) {
    if (type != kInitialNotification) {
        static_cast<Poster*>(context)->post("an interface changed");
    }
}
void WINAPI addressChanged(void* context, void*, int type) {
    if (type != kInitialNotification) {
        static_cast<Poster*>(context)->post("an address changed");
    }
}
void WINAPI routeChanged(void* context, void*, int type) {
    if (type != kInitialNotification) {
        static_cast<Poster*>(context)->post("a route changed");
    }
}
ULONG CALLBACK powerChanged(void* context, ULONG type, void*) {
    if (type == kResumeSuspend || type == kResumeAutomatic) {
        static_cast<Poster*>(context)->post("woke from sleep");
    }
    return 0;
}

class WindowsSource : public NetworkSource {
public:
    WindowsSource(const asio::any_io_executor& executor, Notice notice)
        : poster_(std::make_shared<Poster>()) {
        poster_->executor = executor;
        poster_->notice = std::move(notice);
    }

    ~WindowsSource() override {
        for (HANDLE handle : handles_) {
            cancel_(handle);
        }
        if (power_) {
            unregisterPower_(power_);
        }
    }

    // How many of the four notifications are in place.
    int open() {
        HMODULE ipHelper = LoadLibraryW(L"iphlpapi.dll");
        cancel_ = lookUp<CancelNotify>(ipHelper, "CancelMibChangeNotify2");
        const struct {
            const char* name;
            ChangeCallback callback;
        } changes[] = {{"NotifyIpInterfaceChange", interfaceChanged},
                       {"NotifyUnicastIpAddressChange", addressChanged},
                       {"NotifyRouteChange2", routeChanged}};
        std::vector<std::string> missing;
        for (const auto& change : changes) {
            const auto notify = lookUp<NotifyChange>(ipHelper, change.name);
            HANDLE handle = nullptr;
            if (cancel_ && notify &&
                notify(kAnyFamily, change.callback, poster_.get(), FALSE, &handle) == NO_ERROR) {
                handles_.push_back(handle);
            } else {
                missing.push_back(change.name);
            }
        }
        HMODULE powerProfile = LoadLibraryW(L"powrprof.dll");
        const auto registerPower =
            lookUp<RegisterPower>(powerProfile, "PowerRegisterSuspendResumeNotification");
        unregisterPower_ =
            lookUp<UnregisterPower>(powerProfile, "PowerUnregisterSuspendResumeNotification");
        subscription_ = {powerChanged, poster_.get()};
        if (!registerPower || !unregisterPower_ ||
            registerPower(kNotifyCallback, &subscription_, &power_) != ERROR_SUCCESS) {
            power_ = nullptr;
            missing.push_back("PowerRegisterSuspendResumeNotification");
        }
        if (!missing.empty()) {
            std::string names;
            for (const auto& name : missing) {
                names += (names.empty() ? "" : ", ") + name;
            }
            spdlog::info("the system offers no {}: the network is watched without it", names);
        }
        return static_cast<int>(handles_.size()) + (power_ ? 1 : 0);
    }

private:
    std::shared_ptr<Poster> poster_;
    CancelNotify cancel_ = nullptr;
    UnregisterPower unregisterPower_ = nullptr;
    std::vector<HANDLE> handles_;
    PowerSubscription subscription_{};
    void* power_ = nullptr;
};

}  // namespace

WakeClock::Reading WakeClock::read() {
    // The tick count runs on while the machine sleeps; the unbiased
    // interrupt time (in 100 ns units) does not.
    ULONGLONG awake = 0;
    QueryUnbiasedInterruptTime(&awake);
    const auto through = std::chrono::milliseconds(GetTickCount64());
    return {std::chrono::duration_cast<std::chrono::nanoseconds>(through),
            std::chrono::nanoseconds(awake * 100)};
}

std::unique_ptr<NetworkSource> NetworkSource::open(const asio::any_io_executor& executor,
                                                   Notice notice) {
    auto source = std::make_unique<WindowsSource>(executor, std::move(notice));
    if (source->open() == 0) {
        return nullptr;
    }
    return source;
}

}  // namespace kestrix::core
