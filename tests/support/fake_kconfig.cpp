// A stand-in for KDE's configuration tools, put first in PATH under their
// names (kwriteconfig5, kreadconfig5, or the 6 pair). It keeps the keys in
// $XDG_CONFIG_HOME/<file> (~/.config/<file> without it) in the INI form of
// KDE's own files, so that what one call writes the next one reads back:
//
//   kwriteconfig5 --file F --group G --key K VALUE | --delete
//   kreadconfig5 --file F --group G --key K [--default D]
//
// Each call appends one line to the file that FAKE_KCONFIG_LOG names: the
// caller's process id, the tool's name and its arguments, tab-separated.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Group {
    std::string name;
    std::vector<std::pair<std::string, std::string>> keys;
};

std::vector<Group> load(const fs::path& file) {
    std::vector<Group> groups;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (line.size() > 1 && line.front() == '[' && line.back() == ']') {
            groups.push_back({line.substr(1, line.size() - 2), {}});
        } else if (const auto equals = line.find('='); equals != std::string::npos) {
            if (groups.empty()) {
                groups.push_back({"", {}});
            }
            groups.back().keys.emplace_back(line.substr(0, equals), line.substr(equals + 1));
        }
    }
    return groups;
}

bool save(const fs::path& file, const std::vector<Group>& groups) {
    fs::create_directories(file.parent_path());
    const fs::path temporary = file.string() + ".fake-kconfig";
    {
        std::ofstream out(temporary, std::ios::trunc);
        for (const Group& group : groups) {
            if (group.keys.empty()) {
                continue;
            }
            out << '[' << group.name << "]\n";
            for (const auto& [key, value] : group.keys) {
                out << key << '=' << value << '\n';
            }
            out << '\n';
        }
        if (!out.flush()) {
            return false;
        }
    }
    std::error_code error;
    fs::rename(temporary, file, error);
    return !error;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string tool = fs::path(argv[0]).filename().string();
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (const char* log = std::getenv("FAKE_KCONFIG_LOG")) {
        std::ofstream out(log, std::ios::app);
        out << ::getppid() << '\t' << tool;
        for (const std::string& arg : args) {
            out << '\t' << arg;
        }
        out << '\n';
    }

    std::map<std::string, std::string> options;
    std::optional<std::string> value;
    bool erase = false;
    for (std::size_t n = 0; n < args.size(); ++n) {
        const std::string& arg = args[n];
        if (arg == "--delete") {
            erase = true;
        } else if (arg.rfind("--", 0) == 0 && n + 1 < args.size()) {
            options[arg.substr(2)] = args[++n];
        } else {
            value = arg;
        }
    }
    if (!options.count("file") || !options.count("group") || !options.count("key")) {
        std::cerr << tool << ": --file, --group and --key are needed\n";
        return 2;
    }
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    const fs::path folder = xdg && *xdg ? fs::path(xdg) : fs::path(home ? home : ".") / ".config";
    const fs::path file = folder / options["file"];
    std::vector<Group> groups = load(file);
    const std::string& groupName = options["group"];
    const std::string& key = options["key"];

    if (tool.rfind("kreadconfig", 0) == 0) {
        std::string found = options.count("default") ? options["default"] : "";
        for (const Group& group : groups) {
            for (const auto& [name, text] : group.keys) {
                if (group.name == groupName && name == key) {
                    found = text;
                }
            }
        }
        std::cout << found << '\n';
        return 0;
    }

    if (!erase && !value) {
        std::cerr << tool << ": a value or --delete is needed\n";
        return 2;
    }
    Group* group = nullptr;
    for (Group& candidate : groups) {
        if (candidate.name == groupName) {
            group = &candidate;
        }
    }
    if (!group) {
        groups.push_back({groupName, {}});
        group = &groups.back();
    }
    auto& keys = group->keys;
    std::erase_if(keys, [&](const auto& entry) { return entry.first == key; });
    if (!erase) {
        keys.emplace_back(key, *value);
    }
    return save(file, groups) ? 0 : 1;
}
