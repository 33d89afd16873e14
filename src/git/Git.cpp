#include "src/git/Git.h"

#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "src/fileTools/FileTool.h"
#include "src/fileTools/JsonText.h"
#include "src/log/Log.h"
#include "src/platform/CommandRunner.h"
#include "src/settings/Settings.h"

namespace kestrix {
namespace {

using Memory = nlohmann::ordered_json;

// The local port of the core configuration; values with it are ours even when
// the memory file is gone.
constexpr int kLocalPort = 10802;

struct ProxyKey {
    const char* name;
    const char* scheme;
};
constexpr ProxyKey kKeys[] = {{"http.proxy", "http"}, {"https.proxy", "https"}};

std::string ourValue(const ProxyKey& key, int port) {
    return std::string(key.scheme) + "://127.0.0.1:" + std::to_string(port);
}

CommandResult git(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "git");
    return CommandRunner::execute(arguments);
}

// The global values of both keys, read with one git run. Names come back in
// git's lower-case form, one "name value" line each.
std::map<std::string, std::string> currentValues() {
    std::map<std::string, std::string> values;
    for (const std::string& line :
         git({"config", "--global", "--get-regexp", "^https?\\.proxy$"}).lines()) {
        const std::size_t blank = line.find(' ');
        if (blank != std::string::npos) {
            values.emplace(line.substr(0, blank), line.substr(blank + 1));
        }
    }
    return values;
}

// {"user": {key: the user's own value}, "set": {key: the value we wrote}}.
// A file that is not of this form is damaged: it counts as no record.
Memory loadMemory() {
    try {
        Memory memory = FileTool::loadJson(Git::memoryFile().string());
        if (!memory.is_object()) {
            throw std::runtime_error("not a JSON object");
        }
        for (const char* part : {"user", "set"}) {
            if (memory.contains(part) && !jsontext::isTextMap(memory[part])) {
                throw std::runtime_error(std::string("\"") + part + "\" is not a map of texts");
            }
        }
        return memory;
    } catch (const std::exception& e) {
        LOG_ERROR("Git ignores " + Git::memoryFile().string() + ": " + e.what());
    }
    return Memory::object();
}

}  // namespace

std::filesystem::path Git::memoryFile() {
    return Settings::VPN_CONFIG_DIR / "git-proxy.json";
}

bool Git::isExit() {
    return git({"--version"}).output.rfind("git version", 0) == 0;
}

void Git::setProxy(int port) {
    if (!isExit()) {
        return;
    }
    const Memory previous = loadMemory();
    const Memory previouslySet = previous.value("set", Memory::object());
    Memory user = previous.value("user", Memory::object());
    Memory set = Memory::object();
    const auto current = currentValues();
    for (const ProxyKey& key : kKeys) {
        const auto found = current.find(key.name);
        const bool ours =
            found != current.end() && (found->second == ourValue(key, kLocalPort) ||
                                       found->second == previouslySet.value(key.name, "") ||
                                       found->second == ourValue(key, port));
        // A value that is not ours is the user's latest; one remembered
        // earlier stays while ours is set.
        if (found != current.end() && !ours) {
            user[key.name] = found->second;
        }
        set[key.name] = ourValue(key, port);
    }
    try {
        FileTool::saveJson({{"user", user}, {"set", set}}, memoryFile().string());
    } catch (const std::exception& e) {
        LOG_ERROR("Git.setProxy error=" + std::string(e.what()));
        // Without the record the user's value could not come back.
        if (!user.empty()) {
            throw std::runtime_error("the user's proxy is left in place: its record could "
                                     "not be saved (" + std::string(e.what()) + ")");
        }
    }
    for (const ProxyKey& key : kKeys) {
        git({"config", "--global", key.name, ourValue(key, port)});
    }
}

void Git::unsetProxy() {
    // Start-up runs this outside any guard: nothing may escape.
    try {
        if (!isExit()) {
            return;
        }
        const Memory memory = loadMemory();
        const Memory user = memory.value("user", Memory::object());
        const Memory set = memory.value("set", Memory::object());
        const auto current = currentValues();
        for (const ProxyKey& key : kKeys) {
            const auto found = current.find(key.name);
            const bool ours =
                found != current.end() && (found->second == ourValue(key, kLocalPort) ||
                                           found->second == set.value(key.name, ""));
            if (!ours) {
                continue;  // the user's own value, or none: not ours to touch
            }
            if (user.contains(key.name)) {
                git({"config", "--global", key.name, user[key.name].get<std::string>()});
            } else {
                git({"config", "--global", "--unset", key.name});
            }
        }
        // Also a damaged record: it could give nothing back anyway.
        FileTool::deleteFile(memoryFile().string());
    } catch (const std::exception& e) {
        LOG_ERROR("Git.unsetProxy error=" + std::string(e.what()));
    }
}

}  // namespace kestrix
