#pragma once

namespace kestrix {

// macOS: hides the application's dock icon (activation policy "prohibited")
// or shows it again ("regular"). Nothing on other systems.
void setDockIconHidden(bool hidden);

}  // namespace kestrix
