// The core's routing decisions against another router's: Debian's v2ray
// 4.34 runs on the shipped geo data, converted to the community's .dat
// files, with rules equivalent to the router of the record the client
// writes. Each destination of a table is asked of v2ray and of two real
// cores, one on the shipped text files and one on the converted .dat files,
// and the route each takes is read from their logs: v2ray's "taking detour"
// and "default route" lines, the core's debug line per connection.
//
// Nothing here leaves the machine. The program runs in a network namespace
// of its own that holds only its loopback (tests/support/OwnNamespaces.cpp),
// and the test refuses to run anywhere else. Within it, v2ray's outbounds
// are blackholes, the core's relay is a closed port on loopback, and a
// direct connection of the core finds no route off the namespace, nor a
// local name service to ask.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "src/config/Config.h"
#include "tests/integration/test_core_clients.h"
#include "tests/integration/test_core_support.h"
#include "tests/integration/trojan_peers.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/GeoDat.h"
#include "tests/support/OwnNamespaces.h"

namespace kestrix::test {
namespace {

namespace fs = std::filesystem;

// The routes, named as the core's log names them; v2ray's outbounds carry
// the same names as tags.
constexpr const char* kDirect = "direct";
constexpr const char* kRelay = "relay";
constexpr const char* kBlock = "block";
// What a router that refused the request before routing it logged.
constexpr const char* kNoRoute = "(no route logged)";

// Row i of the table goes to port kFirstPort + i, which ties each log line
// to its row whatever form of the host a router prints. Nothing listens
// there.
constexpr int kFirstPort = 2000;

bool onlyLoopback() {
    struct if_nameindex* interfaces = ::if_nameindex();
    if (!interfaces) {
        return false;
    }
    bool only = true;
    for (auto* at = interfaces; at->if_index != 0; ++at) {
        only = only && std::string(at->if_name) == "lo";
    }
    ::if_freenameindex(interfaces);
    return only;
}

// How a destination is asked for over SOCKS5: an address literal as an
// address (IPv4 or IPv6 form), or as a host name for the router to read.
enum class Form { Address, Name };

struct Destination {
    Destination(std::string host, Form form = Form::Address, std::string expected = "",
                std::string v2rayRoute = "", std::string why = "")
        : host(std::move(host)),
          form(form),
          expected(std::move(expected)),
          v2rayRoute(std::move(v2rayRoute)),
          why(std::move(why)) {}

    std::string host;
    Form form;
    // The route a user of the configuration expects, for the hand-written
    // rows; empty for the rows drawn from the files, which are compared only.
    std::string expected;
    // Set where v2ray 4.34 routes the name otherwise, or refuses it (kNoRoute),
    // and the core is right: v2ray's route, and why.
    std::string v2rayRoute;
    std::string why;
};

bool isAscii(const std::string& text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// The hand-written part of the table
// ---------------------------------------------------------------------------

std::vector<Destination> handWritten() {
    const char* sinceCase =
        "v2ray 4.34 compares names with their case, though a host name's case does not count "
        "(RFC 4343)";
    const char* sinceDot =
        "v2ray 4.34 matches a name with a final dot as written; the dot only says the name is "
        "fully qualified";
    const char* sinceLocalhost =
        "v2ray looks names up in geosite only; the core counts localhost names as 127.0.0.1 "
        "(RFC 6761), which is private";
    return {
        // Chinese and foreign addresses, IPv4, IPv6, IPv4-mapped.
        {"114.114.114.114", Form::Address, kDirect},
        {"223.5.5.5", Form::Address, kDirect},
        {"39.156.66.10", Form::Address, kDirect},
        {"2400:3200::1", Form::Address, kDirect},
        {"240e:1::1", Form::Address, kDirect},
        {"::ffff:39.156.66.10", Form::Address, kDirect},
        {"8.8.8.8", Form::Address, kRelay},
        {"1.1.1.1", Form::Address, kRelay},
        {"9.9.9.9", Form::Address, kRelay},
        {"2001:4860:4860::8888", Form::Address, kRelay},
        {"2606:4700:4700::1111", Form::Address, kRelay},
        {"::ffff:8.8.8.8", Form::Address, kRelay},
        // Private addresses and the forms around them. NAT64's well-known
        // prefix carries public addresses; IPv4-compatible addresses are
        // plain IPv6 ones.
        {"127.0.0.1", Form::Address, kDirect},
        {"::1", Form::Address, kDirect},
        {"::", Form::Address, kDirect},
        {"::2", Form::Address, kRelay},
        {"0.0.0.0", Form::Address, kDirect},
        {"255.255.255.255", Form::Address, kDirect},
        {"255.255.255.254", Form::Address, kDirect},
        {"fe80::1", Form::Address, kDirect},
        {"febf:ffff::1", Form::Address, kDirect},
        {"fec0::1", Form::Address, kRelay},
        {"fc00::1", Form::Address, kDirect},
        {"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", Form::Address, kDirect},
        {"::ffff:10.0.0.1", Form::Address, kDirect},
        {"::ffff:127.0.0.1", Form::Address, kDirect},
        {"64:ff9b:1::1", Form::Address, kDirect},
        {"64:ff9b::808:808", Form::Address, kRelay},
        {"::808:808", Form::Address, kRelay},
        {"::a00:1", Form::Address, kRelay},
        // Address literals sent as host names.
        {"114.114.114.114", Form::Name, kDirect},
        {"8.8.8.8", Form::Name, kRelay},
        {"2400:3200::1", Form::Name, kDirect},
        {"192.168.1.1", Form::Name, kDirect},
        // Ads and their subdomains; a site that is both an ad server and a
        // Chinese site is blocked, since the block list comes first.
        {"doubleclick.net", Form::Name, kBlock},
        {"ad.doubleclick.net", Form::Name, kBlock},
        {"googleadservices.com", Form::Name, kBlock},
        {"qq.com", Form::Name, kDirect},
        {"adsclick.qq.com", Form::Name, kBlock},
        {"x.adsclick.qq.com", Form::Name, kBlock},
        {"fclick.baidu.com", Form::Name, kBlock},
        {"a.alimama.cn", Form::Name, kBlock},
        // Lists taken in part: geolocation-cn takes eastmoney's and pingan's
        // rules without the attribute !cn only.
        {"www.eastmoney.com", Form::Name, kDirect},
        {"emsec.hk", Form::Name, kRelay},
        {"pingan.com", Form::Name, kDirect},
        {"pingan.com.hk", Form::Name, kRelay},
        // Regular expressions: of cn, of category-ads, of geolocation-!cn.
        {"x.y.awsdns-cn-07.net", Form::Name, kDirect},
        {"ns.awsdns-cn-3f.cn", Form::Name, kDirect},
        {"awsdns-cn-07.net", Form::Name, kRelay},
        {"cdn-mihayo.akamaized.net", Form::Name, kDirect},
        {"cdn-mihayo.akamaized.net.example", Form::Name, kRelay},
        {"speed.coe.ad.de.prod.hosts.ooklaserver.net", Form::Name, kBlock},
        {"speed.coe.ad.germany.prod.hosts.ooklaserver.net", Form::Name, kRelay},
        {"www.13mei6.buzz", Form::Name, kRelay},
        {"cgbb17.com", Form::Name, kRelay},
        // Chinese sites, China's top-level domains in both forms.
        {"www.baidu.com", Form::Name, kDirect},
        {"baidu.com", Form::Name, kDirect},
        {"img.alicdn.com", Form::Name, kDirect},
        {"www.qq.com", Form::Name, kDirect},
        {"cn", Form::Name, kDirect},
        {"www.example.cn", Form::Name, kDirect},
        {"example.com.cn", Form::Name, kDirect},
        {"xn--fsqu00a.xn--fiqs8s", Form::Name, kDirect},
        {"例子.中国", Form::Name, kDirect},
        {"例子.公司", Form::Name, kDirect},
        // Names that merely hold a listed name or word.
        {"notbaidu.com", Form::Name, kRelay},
        {"baidu.com.example.org", Form::Name, kRelay},
        {"baidu.co", Form::Name, kRelay},
        {"baiducom", Form::Name, kRelay},
        {"notdoubleclick.net", Form::Name, kRelay},
        {"doubleclick.net.example.org", Form::Name, kRelay},
        {"examplecn", Form::Name, kRelay},
        {"cn.example.com", Form::Name, kRelay},
        {"www.cn-example.com", Form::Name, kRelay},
        {"xn--fiqs8s.example.com", Form::Name, kRelay},
        {"中国.example.com", Form::Name, kRelay},
        {"example.com", Form::Name, kRelay},
        // Where v2ray 4.34 routes otherwise.
        {"WWW.BAIDU.COM", Form::Name, kDirect, kRelay, sinceCase},
        {"Ad.DoubleClick.NET", Form::Name, kBlock, kRelay, sinceCase},
        {"WWW.EXAMPLE.CN", Form::Name, kDirect, kRelay, sinceCase},
        {"www.baidu.com.", Form::Name, kDirect, kRelay, sinceDot},
        {"doubleclick.net.", Form::Name, kBlock, kRelay, sinceDot},
        {"localhost", Form::Name, kDirect, kRelay, sinceLocalhost},
        {"printer.localhost", Form::Name, kDirect, kRelay, sinceLocalhost},
        {"::ffff:10.0.0.1", Form::Name, kDirect, kNoRoute,
         "v2ray's SOCKS5 inbound refuses this host name as invalid"},
    };
}

// ---------------------------------------------------------------------------
// The part drawn from the files
// ---------------------------------------------------------------------------

struct Network {
    std::vector<unsigned char> bytes;  // 4 or 16
    unsigned prefix = 0;
};

Network parseNetwork(const std::string& text) {
    const auto slash = text.find('/');
    const std::string address = text.substr(0, slash);
    Network network;
    const bool v6 = address.find(':') != std::string::npos;
    network.bytes.resize(v6 ? 16 : 4);
    if (::inet_pton(v6 ? AF_INET6 : AF_INET, address.c_str(), network.bytes.data()) != 1) {
        throw std::runtime_error("not a network: " + text);
    }
    network.prefix = std::stoul(text.substr(slash + 1));
    return network;
}

std::string addressText(const std::vector<unsigned char>& bytes) {
    char text[INET6_ADDRSTRLEN];
    ::inet_ntop(bytes.size() == 4 ? AF_INET : AF_INET6, bytes.data(), text, sizeof text);
    return text;
}

// The last address of the network.
std::vector<unsigned char> lastOf(const Network& network) {
    auto bytes = network.bytes;
    for (std::size_t bit = network.prefix; bit < bytes.size() * 8; ++bit) {
        bytes[bit / 8] |= static_cast<unsigned char>(0x80 >> (bit % 8));
    }
    return bytes;
}

// One address up or down; false past either end of the address space.
bool step(std::vector<unsigned char>& bytes, int by) {
    for (std::size_t i = bytes.size(); i-- > 0;) {
        const unsigned char wraps = by > 0 ? 0xff : 0x00;
        const bool carry = bytes[i] == wraps;
        bytes[i] = static_cast<unsigned char>(bytes[i] + by);
        if (!carry) {
            return true;
        }
    }
    return false;
}

// All of `items`, or `most` of them spread evenly over all.
template <typename T>
std::vector<T> spread(const std::vector<T>& items, std::size_t most) {
    if (items.size() <= most) {
        return items;
    }
    std::vector<T> out;
    const std::size_t stride = std::max<std::size_t>(1, items.size() / most);
    for (std::size_t i = stride / 2; i < items.size() && out.size() < most; i += stride) {
        out.push_back(items[i]);
    }
    return out;
}

// Per category and address family: the first and last address of some of
// its networks (all of them for a small category), the addresses just
// outside, and an IPv4 network's first address as IPv4-mapped IPv6.
std::vector<Destination> fromGeoip(const std::vector<GeoLine>& lines) {
    std::map<std::string, std::vector<Network>> families;
    for (const GeoLine& line : lines) {
        const Network network = parseNetwork(line.value);
        families[line.category + (network.bytes.size() == 4 ? " v4" : " v6")].push_back(network);
    }
    std::vector<Destination> out;
    for (const auto& [family, networks] : families) {
        for (const Network& network : spread(networks, 16)) {
            auto before = network.bytes;
            auto after = lastOf(network);
            out.push_back({addressText(network.bytes)});
            out.push_back({addressText(after)});
            if (step(before, -1)) {
                out.push_back({addressText(before)});
            }
            if (step(after, +1)) {
                out.push_back({addressText(after)});
            }
            if (network.bytes.size() == 4) {
                out.push_back({"::ffff:" + addressText(network.bytes)});
            }
        }
    }
    return out;
}

// Per category: some of its rules (all of them for a small category), each
// as the name itself and a name below it, and as look-alikes that merely
// hold it: glued to another label, and followed by another domain. Regular
// expressions name no host: the hand-written part has some of theirs.
std::vector<Destination> fromGeosite(const std::vector<GeoLine>& lines) {
    std::map<std::string, std::vector<std::string>> categories;
    for (const GeoLine& line : lines) {
        if (line.value.rfind("regexp:", 0) != 0) {
            // Without the rule's attributes.
            categories[line.category].push_back(line.value.substr(0, line.value.find(' ')));
        }
    }
    std::vector<Destination> out;
    for (const auto& [category, rules] : categories) {
        for (const std::string& rule : spread(rules, 26)) {
            const std::string name = rule.substr(rule.find(':') + 1);
            for (const std::string& host :
                 {name, "a.b." + name, "x" + name, name + ".example.net"}) {
                out.push_back({host, Form::Name});
            }
        }
    }
    return out;
}

// The table, each destination once.
std::vector<Destination> table(const std::vector<GeoLine>& geoip,
                               const std::vector<GeoLine>& geosite) {
    std::vector<Destination> all = handWritten();
    for (auto part : {fromGeoip(geoip), fromGeosite(geosite)}) {
        all.insert(all.end(), part.begin(), part.end());
    }
    std::vector<Destination> once;
    std::set<std::pair<std::string, Form>> seen;
    for (auto& destination : all) {
        if (seen.insert({destination.host, destination.form}).second) {
            once.push_back(std::move(destination));
        }
    }
    return once;
}

// ---------------------------------------------------------------------------
// Asking the routers
// ---------------------------------------------------------------------------

std::string socksRequest(const Destination& destination, int port) {
    std::string request("\x05\x01\x00", 3);
    unsigned char bytes[16];
    if (destination.form == Form::Address &&
        ::inet_pton(AF_INET, destination.host.c_str(), bytes) == 1) {
        request += '\x01';
        request.append(reinterpret_cast<const char*>(bytes), 4);
    } else if (destination.form == Form::Address &&
               ::inet_pton(AF_INET6, destination.host.c_str(), bytes) == 1) {
        request += '\x04';
        request.append(reinterpret_cast<const char*>(bytes), 16);
    } else {
        request += '\x03';
        request += static_cast<char>(destination.host.size());
        request += destination.host;
    }
    request += static_cast<char>(port >> 8);
    request += static_cast<char>(port & 0xff);
    return request;
}

// Asks for `destination` and waits for the answer (or the end), which comes
// after the router has logged its route; what it answers does not matter.
void ask(int proxyPort, const Destination& destination, int port, bool httpConnect) {
    RawConnection connection(proxyPort, std::chrono::seconds(30));
    if (httpConnect) {
        const std::string authority = destination.host + ":" + std::to_string(port);
        connection.send("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
        connection.receiveUntil("\r\n\r\n");
        return;
    }
    connection.send(std::string("\x05\x01\x00", 3));
    if (connection.receiveExactly(2) != std::string("\x05\x00", 2)) {
        throw std::runtime_error("the proxy on port " + std::to_string(proxyPort) +
                                 " refused the SOCKS5 greeting");
    }
    connection.send(socksRequest(destination, port));
    connection.receiveExactly(2);
}

// The port at the end of "HOST:PORT" that ends at `end` in `line`.
int portBefore(std::string_view line, std::size_t end) {
    const auto colon = line.rfind(':', end);
    return colon == std::string_view::npos
               ? 0
               : std::atoi(std::string(line.substr(colon + 1, end - colon - 1)).c_str());
}

// Calls `each` with every line of `log`.
template <typename Each>
void forEachLine(const std::string& log, Each each) {
    for (std::size_t at = 0; at < log.size();) {
        const auto end = std::min(log.find('\n', at), log.size());
        each(std::string_view(log).substr(at, end - at));
        at = end + 1;
    }
}

// Port to route from the core's debug lines, "#7: SOCKS5 HOST:PORT via ROUTE".
std::map<int, std::string> coreRoutes(const std::string& log) {
    std::map<int, std::string> routes;
    forEachLine(log, [&](std::string_view line) {
        const auto via = line.find(" via ");
        if (line.find(": #") != std::string_view::npos && via != std::string_view::npos) {
            routes[portBefore(line, via)] = std::string(line.substr(via + 5));
        }
    });
    return routes;
}

// Port to route from v2ray's lines "taking detour [TAG] for [tcp:HOST:PORT]"
// and "default route for tcp:HOST:PORT" (the first outbound's tag).
std::map<int, std::string> v2rayRoutes(const std::string& log, const std::string& defaultTag) {
    constexpr std::string_view detour = "taking detour [";
    constexpr std::string_view byDefault = "default route for tcp:";
    std::map<int, std::string> routes;
    forEachLine(log, [&](std::string_view line) {
        if (const auto at = line.find(detour); at != std::string_view::npos) {
            const auto tag = at + detour.size();
            const auto close = line.find(']', tag);
            routes[portBefore(line, line.size() - 1)] = std::string(line.substr(tag, close - tag));
        } else if (line.find(byDefault) != std::string_view::npos) {
            routes[portBefore(line, line.size())] = defaultTag;
        }
    });
    return routes;
}

// ---------------------------------------------------------------------------
// v2ray's configuration
// ---------------------------------------------------------------------------

std::string routeOfList(const std::string& list) {
    return list == "block" ? kBlock : list == "bypass" ? kDirect : kRelay;
}

// The router of the client's record as v2ray rules: its lists in the core's
// order (block, bypass, proxy), each category a geoip or geosite rule of
// the list's route, and default_policy as the first outbound, which v2ray
// takes when no rule matches. "AsIs": v2ray resolves no name, as the core
// does not. A category that the files do not hold matches nothing in the
// core but stops v2ray from starting, so it is left out and returned in
// `leftOut`. Every outbound is a blackhole named after its route: the route
// is read from v2ray's log, and nothing is carried anywhere.
nlohmann::json v2rayConfig(const nlohmann::ordered_json& router, int socksPort, int httpPort,
                           const std::set<std::string>& held, std::vector<std::string>& leftOut) {
    nlohmann::json rules = nlohmann::json::array();
    for (const char* list : {"block", "bypass", "proxy"}) {
        nlohmann::json ip = nlohmann::json::array();
        nlohmann::json domain = nlohmann::json::array();
        for (const std::string name : router[list]) {
            if (!held.count(name)) {
                leftOut.push_back(name);
            } else {
                (name.rfind("geoip:", 0) == 0 ? ip : domain).push_back(name);
            }
        }
        for (const auto* field : {&ip, &domain}) {
            if (!field->empty()) {
                rules.push_back({{"type", "field"},
                                 {field == &ip ? "ip" : "domain", *field},
                                 {"outboundTag", routeOfList(list)}});
            }
        }
    }
    // default_policy names a list's policy, as the core reads it.
    const std::string byDefault = routeOfList(router["default_policy"]);
    nlohmann::json outbounds = nlohmann::json::array();
    outbounds.push_back({{"tag", byDefault}, {"protocol", "blackhole"}});
    for (const char* tag : {kDirect, kRelay, kBlock}) {
        if (tag != byDefault) {
            outbounds.push_back({{"tag", tag}, {"protocol", "blackhole"}});
        }
    }
    return {{"log", {{"loglevel", "info"}}},
            {"inbounds",
             {{{"listen", "127.0.0.1"},
               {"port", socksPort},
               {"protocol", "socks"},
               {"settings", {{"auth", "noauth"}}}},
              {{"listen", "127.0.0.1"}, {"port", httpPort}, {"protocol", "http"}}}},
            {"outbounds", outbounds},
            {"routing", {{"domainStrategy", "AsIs"}, {"rules", rules}}}};
}

// The core resolves the names it sends direct. Within the namespace the
// resolver's own queries find no route off it, but a local name service
// answers over a socket in /run (nscd, systemd-resolved) and would ask the
// network outside: an empty /run of this mount namespace leaves it unseen.
bool localNameServicesHidden() {
    return ::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=755") == 0;
}

TEST(RoutingAgainstV2ray, ShippedGeoData_EveryDestinationRoutesAsV2rayRoutesIt) {
    if (!inNamespacesOfOurOwn() || !onlyLoopback()) {
        GTEST_SKIP() << "not in a network namespace of its own: the core's direct connections "
                        "would leave the machine";
    }
    ASSERT_TRUE(localNameServicesHidden())
        << "cannot mount an empty /run: " << std::strerror(errno);
    if (!programExists("v2ray")) {
        GTEST_SKIP() << "v2ray is not installed";
    }
    const fs::path shipped = fs::path(paths::sourceDir) / "linux";
    const auto geoipLines = geoTextLines(readFile(shipped / "geoip.dat"), "kestrix-geoip 1");
    const auto geositeLines = geoTextLines(readFile(shipped / "geosite.dat"), "kestrix-geosite 1");
    const auto destinations = table(geoipLines, geositeLines);
    ASSERT_GE(destinations.size(), 200u);

    // Two resource folders: the shipped text files, and the same converted
    // to .dat files, which v2ray reads too.
    DevService service;
    TempDir text;
    TempDir dat;
    const GeoDatFile geoip = geoipDat(geoipLines);
    const GeoDatFile geosite = geositeDat(geositeLines);
    for (const fs::path& folder : {text.path(), dat.path()}) {
        fs::copy_file(service.caFile(), folder / "cacert.pem");
    }
    fs::copy_file(shipped / "geoip.dat", text.path() / "geoip.dat");
    fs::copy_file(shipped / "geosite.dat", text.path() / "geosite.dat");
    writeFile(dat.path() / "geoip.dat", geoip.bytes);
    writeFile(dat.path() / "geosite.dat", geosite.bytes);

    // The router of the record the client writes.
    const nlohmann::ordered_json router = Config::config.at("router");
    std::set<std::string> held;
    for (const auto& category : geoip.categories) {
        held.insert("geoip:" + category);
    }
    for (const auto& category : geosite.categories) {
        held.insert("geosite:" + category);
    }
    const int closedPort = freePort();
    const auto core = [&](const fs::path& resources) {
        CoreRecord record;
        record.localPort = freePort();
        record.remotePort = closedPort;
        record.password = "dev-route-0001";
        record.resources = resources;
        auto json = record.json();
        json["router"] = router;
        json["router"]["geoip"] = (resources / "geoip.dat").string();
        json["router"]["geosite"] = (resources / "geosite.dat").string();
        const auto file = resources / "config.json";
        writeCoreConfig(file, json, ConfigForm::Json);
        return std::make_pair(record.localPort, std::make_unique<CoreProcess>(file, service));
    };
    auto [textPort, textCore] = core(text.path());
    auto [datPort, datCore] = core(dat.path());

    std::vector<std::string> leftOut;
    const int socksPort = freePort();
    const int httpPort = freePort();
    const auto config = v2rayConfig(router, socksPort, httpPort, held, leftOut);
    const PeerProcess v2ray(Peer::V2ray, config, socksPort,
                            {{"V2RAY_LOCATION_ASSET", dat.path().string()}});
    // What v2ray cannot be told matches nothing in the core either.
    for (const auto& name : leftOut) {
        for (const auto* process : {textCore.get(), datCore.get()}) {
            EXPECT_NE(process->output().find("routing category " + name + " has no entries"),
                      std::string::npos)
                << name << "\n"
                << process->output();
        }
    }

    for (std::size_t i = 0; i < destinations.size(); ++i) {
        ask(textPort, destinations[i], kFirstPort + static_cast<int>(i), false);
        ask(datPort, destinations[i], kFirstPort + static_cast<int>(i), false);
    }
    // The core logs the route before it answers.
    const auto ours = coreRoutes(textCore->output());
    const auto fromDat = coreRoutes(datCore->output());

    // v2ray writes its log from a goroutine through a small buffer and drops
    // lines that do not fit, even on an idle machine: a destination whose
    // route is missing once the log has stopped growing for a while is asked
    // again. A route logged late is only logged twice.
    const std::string defaultTag = config["outbounds"][0]["tag"];
    std::map<int, std::string> theirs;
    std::vector<std::size_t> missing(destinations.size());
    std::iota(missing.begin(), missing.end(), 0);
    for (int round = 0; round < 10 && !missing.empty(); ++round) {
        for (const std::size_t i : missing) {
            // v2ray's SOCKS5 inbound refuses a name outside ASCII as invalid
            // (and the core's HTTP proxy one that is not in HTTP's ASCII
            // form), so such a name goes to v2ray as an HTTP CONNECT.
            const bool ascii = isAscii(destinations[i].host);
            ask(ascii ? socksPort : httpPort, destinations[i], kFirstPort + static_cast<int>(i),
                !ascii);
        }
        std::size_t logSize = 0;
        auto grew = std::chrono::steady_clock::now();
        waitFor(
            [&] {
                const std::string log = v2ray.output();
                if (log.size() != logSize) {
                    logSize = log.size();
                    grew = std::chrono::steady_clock::now();
                }
                theirs = v2rayRoutes(log, defaultTag);
                missing.clear();
                for (std::size_t i = 0; i < destinations.size(); ++i) {
                    if (destinations[i].v2rayRoute != kNoRoute &&
                        !theirs.count(kFirstPort + static_cast<int>(i))) {
                        missing.push_back(i);
                    }
                }
                return missing.empty() ||
                       std::chrono::steady_clock::now() - grew > std::chrono::seconds(1);
            },
            std::chrono::seconds(60));
    }

    const auto routeOf = [](const std::map<int, std::string>& routes, int port) {
        const auto found = routes.find(port);
        return found == routes.end() ? std::string(kNoRoute) : found->second;
    };
    std::size_t agreed = 0;
    std::map<std::string, std::size_t> byRoute;
    for (std::size_t i = 0; i < destinations.size(); ++i) {
        const Destination& d = destinations[i];
        const int port = kFirstPort + static_cast<int>(i);
        SCOPED_TRACE(d.host + (d.form == Form::Name ? " (as a name)" : "") + " on port " +
                     std::to_string(port));
        const std::string core = routeOf(ours, port);
        const std::string v2rayRoute = routeOf(theirs, port);
        ++byRoute[core];
        EXPECT_EQ(routeOf(fromDat, port), core) << "the core on the .dat files";
        if (!d.expected.empty()) {
            EXPECT_EQ(core, d.expected);
        }
        if (d.v2rayRoute.empty()) {
            EXPECT_EQ(v2rayRoute, core) << "v2ray";
            agreed += v2rayRoute == core;
        } else {
            EXPECT_EQ(v2rayRoute, d.v2rayRoute) << d.why;
        }
    }
    std::printf(
        "%zu destinations (%zu direct, %zu relay, %zu block), %zu routed as v2ray routes them\n",
        destinations.size(), byRoute[kDirect], byRoute[kRelay], byRoute[kBlock], agreed);
}

}  // namespace
}  // namespace kestrix::test
