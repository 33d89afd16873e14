#include "src/config/Failover.h"

#include <algorithm>

#include "src/config/NodeFields.h"

namespace kestrix {
namespace {

bool listed(const NodeList& list, const NodeRecord& node) {
    return std::any_of(list.begin(), list.end(),
                       [&](const NodeRef& other) { return nodefields::sameId(*other, node); });
}

// The record of the choice list that has `node`'s id, or null.
NodeRef offered(const NodeRecord& node) {
    for (const NodeRef& candidate : Config::nodes) {
        if (nodefields::sameId(*candidate, node)) {
            return candidate;
        }
    }
    return nullptr;
}

std::string countryOf(const NodeRecord& node) {
    const auto country = node.find("country");
    if (country == node.end() || country->is_null()) {
        return "";
    }
    return country->is_string() ? country->get<std::string>() : country->dump();
}

}  // namespace

Failover::Failover(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

void Failover::chosen(const NodeRef& node, bool premium) {
    stopped();
    if (!node) {
        return;
    }
    watching_ = true;
    premium_ = premium;
    anchor_ = current_ = node;
    tried_ = {node};
    roundBegan_ = clock_->now();
}

void Failover::stopped() {
    watching_ = pausing_ = outage_ = moved_ = false;
    anchor_ = current_ = nullptr;
    tried_.clear();
    upSince_.reset();
    fruitless_ = 0;
}

NodeList Failover::order() const {
    NodeList order;
    const auto add = [&](const NodeRef& node) {
        if (!node) {
            return;
        }
        const NodeRef record = offered(*node);
        if (record && !listed(order, *record)) {
            order.push_back(record);
        }
    };
    add(anchor_);
    if (premium_) {
        if (const NodeList* country = Config::countries_dict.find(countryOf(*anchor_))) {
            std::for_each(country->begin(), country->end(), add);
        }
    }
    std::for_each(Config::recommend.begin(), Config::recommend.end(), add);
    for (const std::string& name : Config::countries) {
        if (const NodeList* group = Config::countries_dict.find(name)) {
            std::for_each(group->begin(), group->end(), add);
        }
    }
    std::for_each(Config::nodes.begin(), Config::nodes.end(), add);
    return order;
}

bool Failover::tried(const NodeRecord& node) const {
    return listed(tried_, node);
}

Failover::Step Failover::moveTo(const NodeRef& node) {
    current_ = node;
    if (!tried(*node)) {
        tried_.push_back(node);
    }
    upSince_.reset();
    return {Step::Kind::MoveTo, node};
}

Failover::Step Failover::exhausted() {
    ++fruitless_;
    pausing_ = true;
    moved_ = false;
    const bool first = !outage_;
    outage_ = true;
    auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstPause);
    for (int round = 1; round < fruitless_ && pause < kLongestPause; ++round) {
        pause *= 2;
    }
    Step step;
    step.kind = Step::Kind::NoneWorks;
    step.pause = std::min<std::chrono::milliseconds>(pause, kLongestPause);
    step.tell = first;
    return step;
}

Failover::Step Failover::relayDown() {
    if (!watching_ || pausing_) {
        return {};
    }
    if (upSince_ && clock_->now() - *upSince_ >= kSettled) {
        // It carried traffic long enough to count as a working node: this
        // is a new failure, not the same round going on.
        tried_ = {current_};
        fruitless_ = 0;
        roundBegan_ = clock_->now();
    }
    upSince_.reset();
    for (const NodeRef& node : order()) {
        if (!tried(*node)) {
            moved_ = true;
            return moveTo(node);
        }
    }
    return exhausted();
}

Failover::Step Failover::relayUp() {
    if (!watching_ || upSince_) {
        return {};
    }
    upSince_ = clock_->now();
    if (outage_) {
        outage_ = pausing_ = moved_ = false;
        return {Step::Kind::WorksAgain, current_};
    }
    if (moved_) {
        moved_ = false;
        return {Step::Kind::Moved, current_};
    }
    return {};
}

Failover::Step Failover::pauseOver() {
    if (!watching_ || !pausing_) {
        return {};
    }
    pausing_ = false;
    tried_.clear();
    roundBegan_ = clock_->now();
    const NodeList candidates = order();
    if (candidates.empty()) {
        return exhausted();
    }
    return moveTo(candidates.front());
}

Failover::Step Failover::networkChanged() {
    if (!pausing_ || clock_->now() - roundBegan_ < kFirstPause) {
        return {};
    }
    return pauseOver();
}

}  // namespace kestrix
