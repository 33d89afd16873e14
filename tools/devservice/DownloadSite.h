#pragma once

// The download site: a GET for "/NAME" answers the file NAME from one
// folder. Only plain file names are served; anything that could leave the
// folder is refused.

#include <filesystem>
#include <string>

#include "tools/devservice/Answer.h"

namespace kestrix::devservice {

class DownloadSite {
public:
    explicit DownloadSite(std::filesystem::path folder);

    // `path` is the percent-decoded request path, beginning with "/".
    Answer handle(const std::string& path) const;

    static bool isPlainFileName(const std::string& name);

private:
    std::filesystem::path folder_;
};

}  // namespace kestrix::devservice
