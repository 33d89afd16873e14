#include "tests/support/ProgramFolder.h"

#include <unistd.h>

#include "src/platform/Platform.h"

namespace kestrix::test {
namespace fs = std::filesystem;

ProgramFolder::ProgramFolder(const std::vector<std::string>& programs) {
    const std::string path = platform::getEnvironment("PATH").value_or("/usr/bin:/bin");
    for (const std::string& program : programs) {
        for (std::size_t start = 0; start <= path.size();) {
            const std::size_t end = std::min(path.find(':', start), path.size());
            const std::string folder = path.substr(start, end - start);
            const fs::path found = fs::absolute(fs::path(folder.empty() ? "." : folder) / program);
            std::error_code error;
            if (fs::is_regular_file(found, error) && ::access(found.c_str(), X_OK) == 0) {
                fs::create_symlink(found, dir_.path() / program);
                break;
            }
            start = end + 1;
        }
    }
}

}  // namespace kestrix::test
