#include "src/winProxy/WinProxy.h"

#include <array>
#include <charconv>
#include <optional>

#include "src/log/Log.h"
#include "src/platform/WinText.h"
#include "src/winProxy/WinInet.h"

namespace kestrix {
namespace {

using namespace wininet;

// The options as ProxyValues name them; a text option that WinINet holds no
// text for (a null pointer) is absent.
constexpr const char* kFlags = "flags";
// Ties an option's number to its name in ProxyValues.
struct TextOption {
    std::uint32_t id;
    const char* name;
};
// The names are also spelled out in ours() and pointsAt() below, so a change here must be made
// there too.
constexpr std::array<TextOption, 3> kTexts{{{INTERNET_PER_CONN_PROXY_SERVER, "server"},
                                            {INTERNET_PER_CONN_PROXY_BYPASS, "bypass"},
                                            {INTERNET_PER_CONN_AUTOCONFIG_URL, "autoconfig"}}};

// Keeps an absent name apart from an empty text: write() sends the first as a null pointer and the
// second as a text of length zero.
std::optional<std::string> valueOf(const ProxyValues& values, const char* name) {
    const auto found = values.find(name);
    return found == values.end() ? std::nullopt : std::optional(found->second);
}

// The flags as a number; a direct connection when they are absent or no
// number (a record damaged by hand).
std::uint32_t flagsOf(const ProxyValues& values) {
    // from_chars stops at the first character that is no digit and still reports success, so the
    // end is checked as well: "3" gives 3, while "3x" gives PROXY_TYPE_DIRECT.
    const std::string text = valueOf(values, kFlags).value_or("");
    std::uint32_t flags = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), flags);
    return error == std::errc() && end == text.data() + text.size() && !text.empty()
               ? flags
               : PROXY_TYPE_DIRECT;
}

// The LAN settings: one part.
class LanSettingsStore final : public ProxyStore {
public:
    std::vector<std::string> parts() override { return {"lan"}; }

    ProxyValues read(const std::string&) override {
        std::array<INTERNET_PER_CONN_OPTION, 1 + kTexts.size()> options{};
        options[0].dwOption = INTERNET_PER_CONN_FLAGS;
        for (std::size_t n = 0; n < kTexts.size(); ++n) {
            options[n + 1].dwOption = kTexts[n].id;
        }
        INTERNET_PER_CONN_OPTION_LIST list{};
        list.dwSize = sizeof list;
        list.dwOptionCount = static_cast<std::uint32_t>(options.size());
        list.pOptions = options.data();
        std::uint32_t size = sizeof list;
        ProxyValues values;
        if (!InternetQueryOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size)) {
            // Nothing known, not even a direct connection. A text handed out
            // before the failure is ours to free still.
            for (std::size_t n = 1; n < options.size(); ++n) {
                if (options[n].Value.pszValue) {
                    GlobalFree(options[n].Value.pszValue);
                }
            }
            throw ProxyReadError("WinINet cannot read the LAN settings");
        }
        values[kFlags] = std::to_string(options[0].Value.dwValue);
        for (std::size_t n = 0; n < kTexts.size(); ++n) {
            if (char16_t* text = options[n + 1].Value.pszValue) {
                const std::u16string_view units(text);
                values[kTexts[n].name] = win::narrow(std::wstring(units.begin(), units.end()));
                GlobalFree(text);
            }
        }
        return values;
    }

    ProxyValues ours(const std::string&, const std::string& host, int port,
                     const std::string& white_list) override {
        return {{kFlags, std::to_string(PROXY_TYPE_PROXY)},
                {"server", host + ":" + std::to_string(port)},
                {"bypass", white_list}};
    }

    // Tests the proxy bit alone, so flags of 3 (direct and proxy) pass as well as 2. The bypass
    // list is not compared: settings with our server and an edited list still count as pointing at
    // us.
    bool pointsAt(const ProxyValues& values, const ProxyValues& ours) override {
        return (flagsOf(values) & PROXY_TYPE_PROXY) &&
               valueOf(values, "server") == valueOf(ours, "server");
    }

    // Holds no texts, so writing it also clears the server, the bypass list and the auto-config
    // URL.
    ProxyValues none(const std::string&) override {
        return {{kFlags, std::to_string(PROXY_TYPE_DIRECT)}};
    }

    // One call with the options that differ, then the announcement of the
    // change and its re-reading.
    bool write(const std::string&, const ProxyValues& target, const ProxyValues& current) override {
        // `options` may move as it grows, so each reference into it is used only until the next
        // emplace_back. The texts sit in a fixed array, and the pointers to them stay good.
        std::vector<INTERNET_PER_CONN_OPTION> options;
        // WinINet reads the texts during the call; they only need to outlive it.
        std::array<std::u16string, kTexts.size()> texts;
        // Compared as texts but sent as a number: a target of "x" against a current "1" differs,
        // and 1 is sent.
        if (valueOf(target, kFlags) != valueOf(current, kFlags)) {
            INTERNET_PER_CONN_OPTION& option = options.emplace_back();
            option.dwOption = INTERNET_PER_CONN_FLAGS;
            option.Value.dwValue = flagsOf(target);
        }
        for (std::size_t n = 0; n < kTexts.size(); ++n) {
            const auto text = valueOf(target, kTexts[n].name);
            if (text == valueOf(current, kTexts[n].name)) {
                continue;
            }
            // The new record is zeroed, so when the target has no text a null pointer goes out and
            // clears the option.
            INTERNET_PER_CONN_OPTION& option = options.emplace_back();
            option.dwOption = kTexts[n].id;
            if (text) {
                texts[n] = win::toUtf16(*text);
                option.Value.pszValue = texts[n].data();
            }
        }
        // Nothing differs, so nothing is sent or announced, and that counts as success.
        if (options.empty()) {
            return true;
        }
        INTERNET_PER_CONN_OPTION_LIST list{};
        list.dwSize = sizeof list;
        list.pszConnection = nullptr;
        list.dwOptionCount = static_cast<std::uint32_t>(options.size());
        list.pOptions = options.data();
        const bool taken =
            InternetSetOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof list);
        if (!taken) {
            LOG_ERROR("WinProxy: WinINet did not take the LAN settings");
        }
        // Both go out even when the settings were refused. Their own results are dropped; the
        // caller learns only whether the settings were taken.
        InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
        InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
        return taken;
    }
};

}  // namespace

WinProxy::WinProxy(std::filesystem::path memoryFile)
    : memory_(std::move(memoryFile), "WinProxy") {}

void WinProxy::open(const std::string& host, int port, const std::string& white_list) {
    // The store keeps nothing between calls, so one made on the spot will do. What has to last
    // from open to close is the business of memory_.
    LanSettingsStore store;
    memory_.open(store, host, port, white_list);
}

void WinProxy::close() {
    LanSettingsStore store;
    memory_.close(store);
}

}  // namespace kestrix
