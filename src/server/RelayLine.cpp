#include "src/server/RelayLine.h"

namespace kestrix {
namespace {

constexpr std::string_view kUp = "relay up";
constexpr std::string_view kDown = "relay down ";
constexpr std::string_view kNetwork = "network changed";

bool isWord(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string relayLine(const RelayState& state) {
    return state.up ? std::string(kUp) : std::string(kDown) + state.reason;
}

std::string networkLine() {
    return std::string(kNetwork);
}

bool isNetworkLine(std::string_view line) {
    return line == kNetwork;
}

std::optional<RelayState> readRelayLine(std::string_view line) {
    if (line == kUp) {
        return RelayState{true, ""};
    }
    if (line.substr(0, kDown.size()) == kDown && isWord(line.substr(kDown.size()))) {
        return RelayState{false, std::string(line.substr(kDown.size()))};
    }
    return std::nullopt;
}

}  // namespace kestrix
