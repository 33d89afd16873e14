#pragma once

// The lines the proxy core writes on standard output, beside "ready", about
// how its relay answers, and their reading in the client. One line each:
//
//   relay up
//   relay down REASON
//
// REASON is one word: "unreachable" (the relay's address cannot be resolved
// or connected to in time), "tls-failed" (the relay refused or broke off the
// TLS handshake, or its certificate does not verify), "tls-timeout" (it took
// the connection and did not finish TLS in time) or "unknown-device" (its
// web site answered in its place: it does not know the device). A reader
// takes a word it does not know as a reason like any other, and a line that
// is not of this form as no report.
//
// A third line says that the machine's network changed under the core (its
// addresses, links or routes, or a wake from sleep; core/NetworkWatch.h),
// at most twice a second, each followed by the relay's state as a fresh
// connection finds it:
//
//   network changed

#include <optional>
#include <string>
#include <string_view>

namespace kestrix {

struct RelayState {
    bool up = false;
    std::string reason;  // why it is down; empty when up
};

// "relay up", or "relay down " and the reason.
std::string relayLine(const RelayState& state);

// The state a line reports, or nothing when it reports none.
std::optional<RelayState> readRelayLine(std::string_view line);

// "network changed".
std::string networkLine();
bool isNetworkLine(std::string_view line);

}  // namespace kestrix
