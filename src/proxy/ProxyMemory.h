#pragma once

// The user's own system proxy, kept while ours is in place: `open` writes
// what it finds to a file before anything changes, and `close` puts it back
// and forgets it. The file outlives a crash, so the next start-up's close
// still gives the user's setting back.
//
// A setting is made of parts (WinINet's LAN settings; each of macOS's network
// services), each a set of named texts that a ProxyStore reads and writes. A
// proxy of ours (127.0.0.1:10802, or the address opened) is never
// remembered as the user's: the user's own is then unknown and taken to be
// no proxy. A setting that cannot be read is not taken for anything: open
// then fails before it remembers or changes a thing. A close with nothing
// remembered switches off a proxy of ours that is still set and leaves any
// other setting alone, as it is the user's own.
// A damaged file counts as nothing remembered. When a part cannot be put
// back, the file stays for the next close to try again. The file is
// {"PART": {"found": {NAME: TEXT}, "set": {NAME: TEXT}}}, owner-only as every
// file of the hidden folder.

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrix {

// The core's local address: a setting that points there is ours even when no
// record says so.
inline constexpr const char* kCoreLocalHost = "127.0.0.1";
inline constexpr int kCoreLocalPort = 10802;

using ProxyValues = std::map<std::string, std::string>;

// What a part holds could not be read (the system's call or tool failed, or
// said something unexpected).
class ProxyReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ProxyStore {
public:
    virtual ~ProxyStore() = default;

    // The parts present now.
    virtual std::vector<std::string> parts() = 0;
    // What the part holds now; throws ProxyReadError when that cannot be
    // read.
    virtual ProxyValues read(const std::string& part) = 0;
    // The part's values of a proxy at host:port.
    virtual ProxyValues ours(const std::string& part, const std::string& host, int port,
                             const std::string& white_list) = 0;
    // Whether `values` hold the proxy that `ours` holds.
    virtual bool pointsAt(const ProxyValues& values, const ProxyValues& ours) = 0;
    // The part's setting of no proxy.
    virtual ProxyValues none(const std::string& part) = 0;
    // Changes the part from `current` to `target`; false when not all of it
    // was taken.
    virtual bool write(const std::string& part, const ProxyValues& target,
                       const ProxyValues& current) = 0;
};

class ProxyMemory {
public:
    // `owner` names the setter in log lines.
    ProxyMemory(std::filesystem::path file, std::string owner);

    // Remembers what each part holds, unless it is ours or the file names
    // the part already (a crash, or a second open: what it names stays the
    // user's), then points every part at host:port. Throws
    // std::runtime_error when a part cannot be read or the file cannot be
    // written (nothing remembered and nothing changed then), or a part did
    // not take the setting.
    void open(ProxyStore& store, const std::string& host, int port,
              const std::string& white_list);
    // Puts back every part the file names; without a file, switches off a
    // proxy of ours that is still in place, and leaves a part that cannot
    // be read as it is. False while something is not back as it was.
    bool close(ProxyStore& store);

private:
    std::filesystem::path file_;
    std::string owner_;
};

}  // namespace kestrix
