#pragma once

// The fallback echo where no ICMP socket can be opened: the time to complete
// a TCP handshake with each target's address and port.

#include <chrono>
#include <optional>
#include <vector>

#include "src/platform/PingFacility.h"

namespace kestrix::platform {

// Every connection is started at once and each one gets the whole time-out:
// the kernel repeats an unanswered SYN by itself, so there are no rounds. A
// refused connection (closed port) counts as no answer, and so does a target
// without a port. Nothing when no socket can be opened at all.
// A non-blocking socket that no child program inherits, for every method of
// this file and Pinger_posix.cpp; -1 when it cannot be opened.
int openNonBlockingSocket(int family, int type, int protocol);

std::optional<std::vector<PingReply>> pingTcpConnect(const std::vector<PingTarget>& targets,
                                                     std::chrono::milliseconds timeout);

}  // namespace kestrix::platform
