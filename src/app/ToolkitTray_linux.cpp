// The XEmbed tray on Linux: the owner of the X selection
// _NET_SYSTEM_TRAY_S<screen>, looked up every kLookEveryMs on the display
// that the toolkit draws on. A tray that takes the selection announces it
// to the root window, and its end destroys the owner's window; following
// both as events would need the toolkit's event filters, while one look a
// second is one round trip on a connection the UI uses all the time anyway,
// and a tray seen a second late is soon enough for the toolkit's own icon,
// which embeds itself.

#include <wx/timer.h>
#include <wx/utils.h>

#include <string>
#include <utility>

#include "src/app/ToolkitTray.h"
#include "src/log/Log.h"

// Last: Xlib's macros (None, Status, True, ...) would reach into the headers
// above.
#include <X11/Xlib.h>

namespace kestrix {
namespace {

constexpr int kLookEveryMs = 1000;

class XEmbedTray final : public ToolkitTray, private wxTimer {
public:
    explicit XEmbedTray(std::function<void()> changed) : changed_(std::move(changed)) {
        const wxDisplayInfo info = wxGetDisplayInfo();
        if (info.type != wxDisplayX11 || !info.dpy) {
            LOG_INFO("ToolkitTray: the display is not X11, so there is no XEmbed tray");
            return;
        }
        display_ = static_cast<Display*>(info.dpy);
        const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display_));
        selection_ = XInternAtom(display_, name.c_str(), False);
        present_ = ownerPresent();
        LOG_INFO(std::string("ToolkitTray: ") + (present_ ? "an" : "no") + " XEmbed tray owns " +
                 name);
        Start(kLookEveryMs);
    }

    ~XEmbedTray() override { Stop(); }

    bool present() const override { return present_; }

private:
    bool ownerPresent() const { return XGetSelectionOwner(display_, selection_) != None; }

    void Notify() override {
        const bool now = ownerPresent();
        if (now == present_) {
            return;
        }
        present_ = now;
        LOG_INFO(std::string("ToolkitTray: the XEmbed tray ") + (now ? "came" : "went"));
        if (changed_) {
            changed_();
        }
    }

    std::function<void()> changed_;
    Display* display_ = nullptr;
    Atom selection_ = 0;
    bool present_ = false;
};

}  // namespace

std::unique_ptr<ToolkitTray> ToolkitTray::create(std::function<void()> changed) {
    return std::make_unique<XEmbedTray>(std::move(changed));
}

}  // namespace kestrix
