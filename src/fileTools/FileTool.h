#pragma once

// Reads and writes the files of the hidden folder. Missing files read as an
// empty record; every other failure throws to the caller. Every write
// replaces its file atomically and, on Unix, leaves it readable by the user
// only. Line breaks follow the platform profile's text-file rule.

#include <nlohmann/json.hpp>
#include <string>

namespace kestrix {

class FileTool {
public:
    static nlohmann::ordered_json loadJson(const std::string& path);
    static void saveJson(const nlohmann::ordered_json& data, const std::string& path);
    static void saveQrcode(const std::string& data, const std::string& path);
    static void deleteFile(const std::string& path);
    static void write(const std::string& text, const std::string& path);
    static void save_session(const nlohmann::ordered_json& data, const std::string& path);
    static nlohmann::ordered_json load_session(const std::string& path);
};

}  // namespace kestrix
