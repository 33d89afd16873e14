/*
 * Gives tests folders, environment variables and Settings that leave nothing behind.
 * SettingsFixture ties the rest together: its constructor clears Settings and the locale and
 * installs the test keys, and setup() then builds Settings from the two temporary folders.
 * Settings is shared by the whole process, so fixtures must not overlap. At the end Settings is
 * reset first, then the environment comes back, then the folders go.
 */
#include "tests/support/TempHome.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "src/crypt/Aescrypt.h"
#include "src/settings/Settings.h"

namespace kestrix::test {
namespace fs = std::filesystem;

TempDir::TempDir() {
    std::random_device random;
    const fs::path base = fs::temp_directory_path();
    // create_directory returns false for a folder that already exists, so a taken name leads to
    // another try instead of two tests sharing a folder.
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[32];
        std::snprintf(name, sizeof name, "kestrix-test-%08x", random());
        std::error_code error;
        if (fs::create_directory(base / name, error)) {
            path_ = base / name;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

EnvGuard::~EnvGuard() {
    for (const auto& [name, value] : saved_) {
        if (value) {
            platform::setEnvironment(name, *value);
        } else {
            platform::unsetEnvironment(name);
        }
    }
}

void EnvGuard::set(const std::string& name, const std::optional<std::string>& value) {
    // Only the first call for a name saves its value. With LANG at C, setting de and then fr still
    // restores C, and a variable that was unset is saved as nullopt.
    if (!saved_.count(name)) {
        saved_[name] = platform::getEnvironment(name);
    }
    if (value) {
        platform::setEnvironment(name, *value);
    } else {
        platform::unsetEnvironment(name);
    }
}

SettingsFixture::SettingsFixture(platform::OsKind os, std::optional<std::string> lang) : os_(os) {
    Settings::reset();
    // These take precedence over LANG, so they are cleared to let the given value decide.
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANGUAGE"}) {
        env_.set(name, std::nullopt);
    }
    env_.set("LANG", lang);
    env_.set("CURL_CA_BUNDLE", std::nullopt);
    Aescrypt::setCommonKey(kTestCommonKey);
    DeploySettings deploy;
    deploy.base_api = "https://api.kestrix.localhost/v2";
    deploy.html_api = "https://download.kestrix.localhost/";
    deploy.service_domain = "kestrix.localhost";
    deploy.common_key = kTestCommonKey;
    deploy.core_key = kTestCoreKey;
    deploy.access_key = kTestAccessKey;
    Settings::deploy = deploy;
}

SettingsFixture::~SettingsFixture() { Settings::reset(); }

void SettingsFixture::setup() {
    ProfileInputs in;
    in.home = home().string();
    in.windowsProfile = home();
    in.workingDirectory = resources();
    in.resourceBase = resources();
    Settings::setProfileSource(os_, in);
    Settings::setup();
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

void writeFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

}  // namespace kestrix::test
