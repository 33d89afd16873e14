#pragma once

// The one way the client shows modal message boxes and dialogs. Tests install
// an answerer so that nothing waits on a modal window; it is told the text,
// the caption and the style, and returns what the user would have chosen.

#include <wx/defs.h>

#include <functional>
#include <string>

namespace kestrix::dialogs {

using Answerer =
    std::function<int(const std::string& text, const std::string& caption, long style)>;

// A wxMessageBox; returns its answer (wxOK, wxCANCEL, ...).
int messageBox(const std::string& text, const std::string& caption = "", long style = wxOK);

// A parentless wxMessageDialog shown modally; returns wxID_OK, wxID_CANCEL, ...
int messageDialog(const std::string& text, const std::string& caption, long style);

// Replaces both modal windows; an empty function puts them back.
void setAnswerer(Answerer answerer);

}  // namespace kestrix::dialogs
