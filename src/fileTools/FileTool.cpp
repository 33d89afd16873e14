#include "src/fileTools/FileTool.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "src/crypt/Aescrypt.h"
#include "src/fileTools/JsonText.h"
#include "src/fileTools/QrImage.h"
#include "src/platform/Platform.h"
#include "src/settings/Settings.h"

namespace kestrix {
namespace fs = std::filesystem;

namespace {

// True only when the file is certainly absent; any other trouble is left for
// the read to report.
bool isMissing(const fs::path& path) {
    std::error_code error;
    return fs::status(path, error).type() == fs::file_type::not_found;
}

// The whole file, CR LF read as LF: a file written under the Windows rule
// reads back as the text that was written.
std::string readText(const fs::path& path) {
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(platform::openFile(path, "rb"),
                                                             &std::fclose);
    if (!in) {
        throw std::runtime_error("cannot read " + platform::utf8Text(path));
    }
    std::string raw;
    char buffer[8192];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, in.get())) > 0;) {
        raw.append(buffer, n);
    }
    if (std::ferror(in.get())) {
        throw std::runtime_error("cannot read " + platform::utf8Text(path));
    }
    std::string text;
    text.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') {
            continue;
        }
        text += raw[i];
    }
    return text;
}

std::string withPlatformLineBreaks(const std::string& text) {
    const std::string& lineBreak = Settings::profile.lineBreak;
    if (lineBreak == "\n") {
        return text;
    }
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    for (const char c : text) {
        if (c == '\n') {
            out += lineBreak;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

nlohmann::ordered_json FileTool::loadJson(const std::string& path) {
    const fs::path file = platform::pathFromUtf8(path);
    if (isMissing(file)) {
        return nlohmann::ordered_json::object();
    }
    return jsontext::parse(readText(file));
}

void FileTool::saveJson(const nlohmann::ordered_json& data, const std::string& path) {
    platform::writeFileAtomically(
        platform::pathFromUtf8(path),
        jsontext::dump(data, jsontext::Chars::Utf8) + Settings::profile.lineBreak);
}

void FileTool::saveQrcode(const std::string& data, const std::string& path) {
    platform::writeFileAtomically(platform::pathFromUtf8(path), qrimage::encodePng(data));
}

void FileTool::deleteFile(const std::string& path) {
    if (path.empty()) {
        return;
    }
    // A missing file is no error for remove(); anything else throws.
    fs::remove(platform::pathFromUtf8(path));
}

void FileTool::write(const std::string& text, const std::string& path) {
    platform::writeFileAtomically(platform::pathFromUtf8(path), withPlatformLineBreaks(text));
}

void FileTool::save_session(const nlohmann::ordered_json& data, const std::string& path) {
    write(Aescrypt().aesencrypt(jsontext::dump(data, jsontext::Chars::Ascii)), path);
}

nlohmann::ordered_json FileTool::load_session(const std::string& path) {
    const fs::path file = platform::pathFromUtf8(path);
    if (isMissing(file)) {
        return nlohmann::ordered_json::object();
    }
    const std::string text = readText(file);
    if (text.empty()) {
        return nlohmann::ordered_json::object();
    }
    const Aescrypt cipher;
    std::string plain;
    try {
        plain = cipher.aesdecrypt(text);
    } catch (const InvalidBase64Error&) {
        // A session stored as plain JSON; any other cipher failure (wrong
        // key, damaged file) goes to the caller.
        return jsontext::parse(text);
    }
    return jsontext::parse(plain);
}

}  // namespace kestrix
