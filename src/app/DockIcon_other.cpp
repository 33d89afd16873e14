#include "src/app/DockIcon.h"

namespace kestrix {

// Windows and Linux have no dock icon to hide.
void setDockIconHidden(bool) {}

}  // namespace kestrix
