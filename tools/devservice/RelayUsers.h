#pragma once

// The users of relays that the service does not run itself: with
// --trojan-db, the trojan servers of a fleet that share one users table.
// A device registered on a node becomes one of their users.
//
// Threads: any request thread.

#include <string>

namespace kestrix::devservice {

class RelayUsers {
public:
    virtual ~RelayUsers() = default;

    // Makes the device `uuid` (its id, which is the core's trojan password)
    // a user of the relays without a quota; `owner` is its user's uid as
    // text. A device that is a user already keeps what it has. False when
    // the relays' users could not be reached or written; the reason has
    // been logged then, without the device id or its hash.
    virtual bool addDevice(const std::string& uuid, const std::string& owner) = 0;
};

}  // namespace kestrix::devservice
