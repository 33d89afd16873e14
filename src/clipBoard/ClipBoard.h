#pragma once

// The system clipboard.
//
// Threads: UI thread only.

#include <string>

namespace kestrix {

class ClipBoard {
public:
    ClipBoard() = delete;

    // Replaces the clipboard's content with `text` as plain text, left on the
    // clipboard after the client has exited. False when the clipboard could
    // not be opened or did not take the text.
    static bool setClipboardData(const std::string& text);
};

}  // namespace kestrix
