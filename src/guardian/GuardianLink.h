#pragma once

// The guardian's side of its link to the client, per platform
// (Guardian_posix.cpp, Guardian_win.cpp, which also start the guardian).

#include <string>
#include <vector>

namespace kestrix::guardian_link {

// The arguments after the program's name, as UTF-8: `given` (main's) on
// Unix; on Windows read again from the wide command line, since main's are
// in the code page, which cannot hold every folder's name.
std::vector<std::string> arguments(const std::vector<std::string>& given);

// Takes over the link that `text` (from the command line) names and makes
// this process the guardian: from here on the signals of a terminal or of
// the session's end no longer end it. False, with nothing changed, when
// `text` names no live link to a client.
bool adopt(const std::string& text);

// Returns once the client at the other end has ended.
void awaitEnd();

}  // namespace kestrix::guardian_link
