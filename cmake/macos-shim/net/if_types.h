#pragma once

// The one constant of Apple's <net/if_types.h> that the code uses, for the
// tool chain that lacks the header (cmake/macos-zig.cmake searches this
// folder after the system's own, so an SDK's header wins where it is).
#define IFT_ETHER 0x6
