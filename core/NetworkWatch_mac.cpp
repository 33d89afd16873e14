#include <mach/mach_time.h>

#include "core/MacNetworkSource.h"
#include "core/NetworkWatch.h"

namespace kestrix::core {
namespace {

std::chrono::nanoseconds inNanoseconds(std::uint64_t ticks) {
    static const mach_timebase_info_data_t base = [] {
        mach_timebase_info_data_t info{};
        mach_timebase_info(&info);
        return info;
    }();
    return std::chrono::nanoseconds(
        static_cast<std::int64_t>(static_cast<__uint128_t>(ticks) * base.numer / base.denom));
}

}  // namespace

WakeClock::Reading WakeClock::read() {
    // The continuous time runs on while the machine sleeps; the absolute
    // time does not.
    return {inNanoseconds(mach_continuous_time()), inNanoseconds(mach_absolute_time())};
}

std::unique_ptr<NetworkSource> NetworkSource::open(const asio::any_io_executor& executor,
                                                   Notice notice) {
    auto source =
        std::make_unique<MacNetworkSource>(executor, mac::SystemCalls::real(), std::move(notice));
    if (source->open() == 0) {
        return nullptr;
    }
    return source;
}

}  // namespace kestrix::core
