#include "src/app/TrayFallback.h"

#include <string>
#include <utility>

#include "src/app/ToolkitTray.h"
#include "src/log/Log.h"

namespace kestrix {

TrayFallback::TrayFallback(Owner owner) : owner_(std::move(owner)) {
    toolkitTray_ = ToolkitTray::create([this] { trayChanged(); });
    trayChanged();
}

TrayFallback::~TrayFallback() {
    grace_.Stop();
    if (window_) {
        window_->Destroy();
    }
}

bool TrayFallback::trayShown() const {
    return (owner_.itemShown && owner_.itemShown()) || (toolkitTray_ && toolkitTray_->present());
}

void TrayFallback::trayChanged() {
    if (trayShown()) {
        grace_.Stop();
        if (window_) {
            LOG_INFO("TrayFallback: a tray shows the icon; the window goes");
            window_->Destroy();
            window_ = nullptr;
        }
        return;
    }
    if (!window_ && !grace_.IsRunning()) {
        grace_.StartOnce(kGraceMs);
    }
}

void TrayFallback::graceOver() {
    if (trayShown() || window_) {
        return;
    }
    LOG_INFO("TrayFallback: no tray shows the icon; the window shows the connection");
    window_ = new NoTrayWindow(owner_.title, owner_.actions);
    stateChanged();
}

void TrayFallback::stateChanged() {
    if (window_ && owner_.state) {
        window_->show(owner_.state());
    }
}

}  // namespace kestrix
