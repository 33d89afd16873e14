#pragma once

// Which node the connection moves to when its relay stops carrying traffic,
// and when. The core judges the relay (it says "down" after its first
// handshake fails, or after failures in a row or too many within a while;
// core/RelayHealth.h); this decides what the client does about it.
//
// - The node that the user connected through (sign-in, the toggle, a node
//   chosen from the menu) anchors the order: that node, then, for a premium
//   user, the other nodes of its country, then the recommended nodes fastest
//   first, then the rest of the choice list in menu order. Only nodes of the
//   choice list are offered, as the menu offers them.
// - A "down" of the current connection moves it to the first node of that
//   order not yet tried in this round. A round ends when a node has carried
//   traffic for kSettled (its next "down" starts a new round), or when every
//   node has been tried: then nothing works, and after a pause the next
//   round tries them all again from the top of the order. The pause is
//   kFirstPause after the first round that found nothing, twice as long
//   after each further one, at most kLongestPause: each node at most once a
//   round, rounds ever further apart, and never a storm of restarts.
// - The machine's network changed (the core's "network changed", after a
//   wake from sleep or on another network): a pause after a round that
//   found nothing ends at once, as it may have been the network that failed
//   every node, unless that round began less than kFirstPause ago; so a
//   network that keeps changing starts a round every kFirstPause at most.
// - The user hears of it once: when the node moved to carries traffic
//   ("up"); when a round has found nothing, the first time only; and when a
//   node carries traffic again after that.
//
// Nodes are matched by id, so a node list fetched meanwhile changes nothing
// but the records offered. Time comes from the clock given.
//
// Threads: UI thread only, like the catalogue it reads (Config).

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "src/config/Config.h"
#include "src/settings/Clock.h"

namespace kestrix {

class Failover {
public:
    static constexpr std::chrono::seconds kFirstPause{5};
    static constexpr std::chrono::seconds kLongestPause{300};
    static constexpr std::chrono::seconds kSettled{30};

    struct Step {
        enum class Kind {
            Stay,        // nothing to do
            MoveTo,      // connect through `node` (it may be the current one again)
            NoneWorks,   // every node failed: call pauseOver() after `pause`
            Moved,       // the node moved to carries traffic: tell the user
            WorksAgain,  // after NoneWorks, `node` carries traffic: tell the user
        };
        Kind kind = Kind::Stay;
        NodeRef node;
        std::chrono::milliseconds pause{0};
        bool tell = false;  // NoneWorks: the first of this outage
    };

    explicit Failover(std::shared_ptr<const Clock> clock = Clock::wall());

    // The user connects through `node`: everything before is forgotten.
    void chosen(const NodeRef& node, bool premium);
    // The user closed the connection (or it closed by itself): nothing is
    // watched until the next chosen().
    void stopped();

    // The core of the current connection reports its relay.
    Step relayUp();
    Step relayDown();
    // The pause after NoneWorks has passed.
    Step pauseOver();
    // The core says the machine's network changed.
    Step networkChanged();

    // A round has found nothing, and no node has carried traffic since.
    bool noneWorks() const { return outage_; }
    // Waiting for pauseOver().
    bool pausing() const { return pausing_; }

private:
    NodeList order() const;
    bool tried(const NodeRecord& node) const;
    Step moveTo(const NodeRef& node);
    Step exhausted();

    std::shared_ptr<const Clock> clock_;
    bool watching_ = false;
    bool premium_ = false;
    NodeRef anchor_;                            // the user's node
    NodeRef current_;                           // the node of the current connection
    NodeList tried_;                            // this round, the current node included
    std::optional<Clock::time_point> upSince_;  // the current connection's first "up"
    int fruitless_ = 0;                         // rounds in a row that found nothing
    Clock::time_point roundBegan_{};
    bool pausing_ = false;
    bool outage_ = false;
    bool moved_ = false;  // the current node is ours, not yet announced
};

}  // namespace kestrix
