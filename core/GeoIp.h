#pragma once

// The geoip data file: named categories of IP networks. Text, UTF-8, one
// entry a line (LF or CR LF):
//
//   kestrix-geoip 1          the first line, naming the format
//   # comment                comments and blank lines are skipped
//   private 10.0.0.0/8       category, one blank, network in CIDR form
//   private fc00::/7
//
// A category holds every network listed under its name; one that is not
// listed is empty.
//
// The community's geoip.dat (a GeoIPList of protocol buffers: country codes
// with their networks) is read as well. Category names are compared without
// regard to ASCII case.

#include <asio/ip/address.hpp>
#include <compare>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kestrix::core {

class GeoIp {
public:
    struct Network {
        asio::ip::address_v6::bytes_type bytes;  // IPv4 as ::ffff:a.b.c.d
        unsigned prefix = 0;                     // over the 128 bits
    };
    using Bytes = asio::ip::address_v6::bytes_type;

    // A category's networks as ranges of addresses, sorted and merged: a
    // look-up is a binary search.
    class Category {
    public:
        void add(const Network& network);
        // Sorts and merges what add() gave; called once all is added.
        void seal();
        bool contains(const Bytes& address) const;
        std::size_t size() const { return ranges_.size(); }

    private:
        // An address as two numbers, so that ranges compare as integers.
        struct Address {
            std::uint64_t high = 0;
            std::uint64_t low = 0;
            auto operator<=>(const Address&) const = default;
        };
        struct Range {
            Address first;
            Address last;
        };
        static Address fromBytes(const Bytes& bytes);
        std::vector<Range> ranges_;
    };

    // Throws std::runtime_error naming the line that is wrong.
    static GeoIp parse(const std::string& text);

    // The category's networks, or nullptr when the file has none of it.
    const Category* category(const std::string& name) const;

    static bool contains(const Category& category, const asio::ip::address& address);

private:
    std::map<std::string, Category> categories_;
};

}  // namespace kestrix::core
