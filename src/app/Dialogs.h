#pragma once

// The one way the client shows a message box. Tests install an answerer so
// that nothing waits on a modal window.

#include <functional>
#include <string>

namespace kestrix::dialogs {

using MessageBoxAnswerer = std::function<int(const std::string& text, const std::string& caption,
                                             long style)>;

// Shows a wxMessageBox (or asks the installed answerer) and returns its answer.
int messageBox(const std::string& text, const std::string& caption, long style);

// Replaces the modal box; an empty function puts it back.
void setMessageBoxAnswerer(MessageBoxAnswerer answerer);

}  // namespace kestrix::dialogs
