#include "src/app/Toast.h"

#include "src/app/DesktopNotification.h"
#include "src/log/Log.h"

namespace kestrix {
namespace {

Toast::Shower& shower() {
    static Toast::Shower instance;
    return instance;
}

Toast::Listener& listener() {
    static Toast::Listener instance;
    return instance;
}

void tell(const std::string& message, bool shown, const std::string& problem) {
    if (!shown) {
        LOG_ERROR("Toast.show error=" + problem + "; message=" + message);
    }
    // A copy: the listener may replace itself.
    if (const Toast::Listener current = listener()) {
        current(message, shown);
    }
}

}  // namespace

void Toast::show(const std::string& message) {
    if (shower()) {
        tell(message, shower()(message), "the test's desktop did not show it");
        return;
    }
    sendDesktopNotification(message, [message](bool shown, const std::string& problem) {
        tell(message, shown, problem);
    });
}

void Toast::setListener(Listener replacement) {
    listener() = std::move(replacement);
}

void Toast::setShower(Shower replacement) {
    shower() = std::move(replacement);
}

}  // namespace kestrix
