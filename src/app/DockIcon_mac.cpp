// The activation policy of the shared application, set through the
// Objective-C runtime so that this file stays plain C++.

#include <objc/message.h>
#include <objc/runtime.h>

#include "src/app/DockIcon.h"

namespace kestrix {
namespace {

constexpr long kActivationPolicyRegular = 0;
constexpr long kActivationPolicyProhibited = 2;

}  // namespace

void setDockIconHidden(bool hidden) {
    id application = reinterpret_cast<id (*)(Class, SEL)>(objc_msgSend)(
        objc_getClass("NSApplication"), sel_registerName("sharedApplication"));
    if (!application) {
        return;
    }
    reinterpret_cast<bool (*)(id, SEL, long)>(objc_msgSend)(
        application, sel_registerName("setActivationPolicy:"),
        hidden ? kActivationPolicyProhibited : kActivationPolicyRegular);
}

}  // namespace kestrix
