#pragma once

// The bypass list (ProxyClient::write_list, entries separated by ";") in the
// forms that the Linux desktops match; the list is written for WinINet, whose
// "*" stands for any run of characters. Each desktop matches otherwise:
//
// - GNOME's ignore-hosts, as GLib's GSimpleProxyResolver and GNOME's own
//   resolver read it: an address or a CIDR range ("10.0.0.0/8") matches
//   addresses given literally; any other entry is a host name that matches
//   itself and every name below it, with an optional leading "*." or "."
//   ("*.example.com" matches "example.com" and "www.example.com"). A "*"
//   anywhere else is a plain character, so "*.baidu.*" matches nothing.
// - KDE's NoProxyFor (KIO): an address with a prefix length is a range; a
//   name matches as the end of a host name, so ".example.com" matches every
//   name below example.com. Wildcards are not supported.
//
// The translation, the same for both desktops up to the form of a domain:
//   "a.b.*"        one to three whole octets and "*": a CIDR range
//                  ("172.16.*" -> "172.16.0.0/16");
//   "*.name.*"     the name under each of `siteDomains`, as a domain
//                  ("*.qq.*" -> "*.qq.com", "*.qq.cn", "*.qq.com.cn" for
//                  GNOME, ".qq.com" ... for KDE). WinINet's pattern matches
//                  the name under any top-level domain; no desktop can say
//                  that, and the sites of the list live under these;
//   "*.domain"     GNOME keeps it; KDE gets ".domain";
//   no "*" at all  stays as it is (names, addresses, ranges);
//   anything else  ("a.*", "300.*", "*foo*") matches nowhere on these
//                  desktops: it is left out (the setter says so in its log).

#include <string>
#include <vector>

namespace kestrix {

class DesktopBypass {
public:
    static DesktopBypass from(const std::string& white_list);

    std::vector<std::string> gnome;    // for ignore-hosts
    std::vector<std::string> kde;      // for NoProxyFor, joined by ","
    std::vector<std::string> leftOut;  // the entries that neither can match

    // The domains that a "*.name.*" site pattern stands for: "com", "cn" and
    // "com.cn", where the sites of the bypass list live.
    static const std::vector<std::string> siteDomains;
};

}  // namespace kestrix
