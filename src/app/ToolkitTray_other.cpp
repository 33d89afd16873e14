#include "src/app/ToolkitTray.h"

namespace kestrix {
namespace {

// Windows' notification area and macOS's menu bar are part of the system.
class SystemTray final : public ToolkitTray {
public:
    bool present() const override { return true; }
};

}  // namespace

std::unique_ptr<ToolkitTray> ToolkitTray::create(std::function<void()>) {
    return std::make_unique<SystemTray>();
}

}  // namespace kestrix
