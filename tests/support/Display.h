#pragma once

// An Xvfb display of its own for one test; stopped when the object goes.

#include <memory>
#include <string>

#include "tests/support/Processes.h"

namespace kestrix::test {

class XvfbDisplay {
public:
    XvfbDisplay();
    const std::string& name() const { return name_; }  // ":NN"

    // The id of the first window whose title is exactly `title`, or "".
    std::string findWindow(const std::string& title) const;
    // "WIDTHxHEIGHT" of a window.
    std::string geometry(const std::string& window) const;
    void pressKey(const std::string& window, const std::string& key) const;

private:
    std::string name_;
    std::unique_ptr<ChildProcess> server_;
};

}  // namespace kestrix::test
