#include "src/app/TrayItem.h"

namespace kestrix {

// Windows and macOS show the toolkit's own tray icon.
std::unique_ptr<TrayItem> TrayItem::create(const std::string&, Owner) {
    return nullptr;
}

}  // namespace kestrix
