#include <dlfcn.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/MacSystemCalls.h"

// Our own declarations of what the watch calls in CoreFoundation,
// SystemConfiguration, IOKit and libdispatch, as their headers declare them
// (the build has none of Apple's framework headers). The frameworks are
// opened at run time: the core links against libSystem alone.
namespace {

using CFTypeRef = const void*;
using CFStringRef = const void*;
using CFArrayRef = const void*;
using CFAllocatorRef = const void*;
using CFIndex = long;
using Boolean = unsigned char;
constexpr std::uint32_t kCFStringEncodingUTF8 = 0x08000100;

using SCDynamicStoreRef = const void*;
struct SCDynamicStoreContext {
    CFIndex version;
    void* info;
    const void* (*retain)(const void* info);
    void (*release)(const void* info);
    CFStringRef (*copyDescription)(const void* info);
};
using SCDynamicStoreCallBack = void (*)(SCDynamicStoreRef store, CFArrayRef changedKeys,
                                        void* info);

using dispatch_queue_t = void*;
using mach_port_t = unsigned int;
using io_object_t = mach_port_t;
using io_connect_t = mach_port_t;
using IONotificationPortRef = void*;
using IOServiceInterestCallback = void (*)(void* refcon, io_object_t service,
                                           std::uint32_t messageType, void* messageArgument);

struct Functions {
    CFStringRef (*CFStringCreateWithCString)(CFAllocatorRef, const char*, std::uint32_t);
    CFArrayRef (*CFArrayCreate)(CFAllocatorRef, const void**, CFIndex, const void*);
    void (*CFRelease)(CFTypeRef);
    const void* kCFTypeArrayCallBacks;
    SCDynamicStoreRef (*SCDynamicStoreCreate)(CFAllocatorRef, CFStringRef, SCDynamicStoreCallBack,
                                              SCDynamicStoreContext*);
    Boolean (*SCDynamicStoreSetNotificationKeys)(SCDynamicStoreRef, CFArrayRef, CFArrayRef);
    Boolean (*SCDynamicStoreSetDispatchQueue)(SCDynamicStoreRef, dispatch_queue_t);
    io_connect_t (*IORegisterForSystemPower)(void*, IONotificationPortRef*,
                                             IOServiceInterestCallback, io_object_t*);
    void (*IONotificationPortSetDispatchQueue)(IONotificationPortRef, dispatch_queue_t);
    int (*IOAllowPowerChange)(io_connect_t, std::intptr_t);
    int (*IODeregisterForSystemPower)(io_object_t*);
    int (*IOServiceClose)(io_connect_t);
    void (*IONotificationPortDestroy)(IONotificationPortRef);
    dispatch_queue_t (*dispatch_queue_create)(const char*, void*);
    void (*dispatch_sync_f)(dispatch_queue_t, void*, void (*)(void*));
    void (*dispatch_release)(void*);
};

template <typename Pointer>
bool find(void* library, const char* name, Pointer& pointer) {
    pointer = library ? reinterpret_cast<Pointer>(dlsym(library, name)) : nullptr;
    return pointer != nullptr;
}

// Null when a framework or one of its functions is missing.
const Functions* functions() {
    static const Functions* found = []() -> const Functions* {
        static Functions f{};
        void* cf =
            dlopen("/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation", RTLD_LAZY);
        void* sc =
            dlopen("/System/Library/Frameworks/SystemConfiguration.framework/SystemConfiguration",
                   RTLD_LAZY);
        void* io = dlopen("/System/Library/Frameworks/IOKit.framework/IOKit", RTLD_LAZY);
        const bool all =
            find(cf, "CFStringCreateWithCString", f.CFStringCreateWithCString) &&
            find(cf, "CFArrayCreate", f.CFArrayCreate) && find(cf, "CFRelease", f.CFRelease) &&
            find(cf, "kCFTypeArrayCallBacks", f.kCFTypeArrayCallBacks) &&
            find(sc, "SCDynamicStoreCreate", f.SCDynamicStoreCreate) &&
            find(sc, "SCDynamicStoreSetNotificationKeys", f.SCDynamicStoreSetNotificationKeys) &&
            find(sc, "SCDynamicStoreSetDispatchQueue", f.SCDynamicStoreSetDispatchQueue) &&
            find(io, "IORegisterForSystemPower", f.IORegisterForSystemPower) &&
            find(io, "IONotificationPortSetDispatchQueue", f.IONotificationPortSetDispatchQueue) &&
            find(io, "IOAllowPowerChange", f.IOAllowPowerChange) &&
            find(io, "IODeregisterForSystemPower", f.IODeregisterForSystemPower) &&
            find(io, "IOServiceClose", f.IOServiceClose) &&
            find(io, "IONotificationPortDestroy", f.IONotificationPortDestroy) &&
            find(RTLD_DEFAULT, "dispatch_queue_create", f.dispatch_queue_create) &&
            find(RTLD_DEFAULT, "dispatch_sync_f", f.dispatch_sync_f) &&
            find(RTLD_DEFAULT, "dispatch_release", f.dispatch_release);
        return all ? &f : nullptr;
    }();
    return found;
}

class MacCalls : public kestrix::core::mac::SystemCalls {
public:
    explicit MacCalls(const Functions& f) : f_(f) {
        queue_ = f_.dispatch_queue_create("kestrix.network-watch", nullptr);
    }

    ~MacCalls() override {
        if (store_) {
            f_.SCDynamicStoreSetDispatchQueue(store_, nullptr);
            f_.CFRelease(store_);
        }
        if (port_) {
            f_.IODeregisterForSystemPower(&notifier_);
            f_.IOServiceClose(root_);
            f_.IONotificationPortSetDispatchQueue(port_, nullptr);
            f_.IONotificationPortDestroy(port_);
        }
        // A callback under way on the queue ends before the queue goes.
        f_.dispatch_sync_f(queue_, nullptr, [](void*) {});
        f_.dispatch_release(queue_);
    }

    bool watchStore(const std::vector<std::string>& keys, const std::vector<std::string>& patterns,
                    std::function<void()> changed) override {
        storeChanged_ = std::move(changed);
        SCDynamicStoreContext context{0, this, nullptr, nullptr, nullptr};
        CFStringRef name = string("kestrix");
        store_ = f_.SCDynamicStoreCreate(nullptr, name, &MacCalls::storeCallback, &context);
        f_.CFRelease(name);
        if (!store_) {
            return false;
        }
        CFArrayRef keyArray = array(keys);
        CFArrayRef patternArray = array(patterns);
        const bool set = f_.SCDynamicStoreSetNotificationKeys(store_, keyArray, patternArray) &&
                         f_.SCDynamicStoreSetDispatchQueue(store_, queue_);
        f_.CFRelease(keyArray);
        f_.CFRelease(patternArray);
        return set;
    }

    bool watchPower(std::function<void(std::uint32_t, std::intptr_t)> message) override {
        powerMessage_ = std::move(message);
        root_ = f_.IORegisterForSystemPower(this, &port_, &MacCalls::powerCallback, &notifier_);
        if (!root_ || !port_) {
            port_ = nullptr;
            return false;
        }
        f_.IONotificationPortSetDispatchQueue(port_, queue_);
        return true;
    }

    void allowPower(std::intptr_t argument) override { f_.IOAllowPowerChange(root_, argument); }

private:
    static void storeCallback(SCDynamicStoreRef, CFArrayRef, void* info) {
        static_cast<MacCalls*>(info)->storeChanged_();
    }
    static void powerCallback(void* refcon, io_object_t, std::uint32_t type, void* argument) {
        static_cast<MacCalls*>(refcon)->powerMessage_(type,
                                                      reinterpret_cast<std::intptr_t>(argument));
    }

    CFStringRef string(const std::string& text) const {
        return f_.CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8);
    }
    // The strings go with the array, which holds them.
    CFArrayRef array(const std::vector<std::string>& texts) const {
        std::vector<const void*> values;
        for (const auto& text : texts) {
            values.push_back(string(text));
        }
        CFArrayRef made = f_.CFArrayCreate(
            nullptr, values.data(), static_cast<CFIndex>(values.size()), f_.kCFTypeArrayCallBacks);
        for (const void* value : values) {
            f_.CFRelease(value);
        }
        return made;
    }

    const Functions& f_;
    dispatch_queue_t queue_ = nullptr;
    SCDynamicStoreRef store_ = nullptr;
    IONotificationPortRef port_ = nullptr;
    io_connect_t root_ = 0;
    io_object_t notifier_ = 0;
    std::function<void()> storeChanged_;
    std::function<void(std::uint32_t, std::intptr_t)> powerMessage_;
};

}  // namespace

namespace kestrix::core::mac {

std::unique_ptr<SystemCalls> SystemCalls::real() {
    const Functions* f = functions();
    if (!f) {
        return nullptr;
    }
    return std::make_unique<MacCalls>(*f);
}

}  // namespace kestrix::core::mac
