/*
 * Maps a request path to an answer naming one file directly inside the folder, and refuses names
 * that could lead elsewhere; the file is not read here.
 */
#include "tools/devservice/DownloadSite.h"

namespace kestrix::devservice {

DownloadSite::DownloadSite(std::filesystem::path folder) : folder_(std::move(folder)) {}

bool DownloadSite::isPlainFileName(const std::string& name) {
    // Any ".." is refused, so "a..b" fails as well as "..".
    return !name.empty() && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos && name.find('\0') == std::string::npos &&
           name.find("..") == std::string::npos && name != ".";
}

Answer DownloadSite::handle(const std::string& path) const {
    // Drops the leading "/"; a bare "/" leaves an empty name and gets 400.
    const std::string name = path.substr(1);
    if (!isPlainFileName(name)) {
        return Answer::error(400, "not a plain file name", 400);
    }
    const auto file = folder_ / name;
    // With an error code, a failed lookup counts as not found instead of throwing.
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) {
        return Answer::error(404, "not found", 404);
    }
    Answer answer;
    answer.file = file;
    return answer;
}

}  // namespace kestrix::devservice
