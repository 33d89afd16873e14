#include "src/log/LogHandler.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <mutex>
#include <stdexcept>

#include "src/log/RotatingFileSink.h"
#include "src/platform/Platform.h"

namespace kestrix {
namespace {

// The level's name as the log reader expects it: DEBUG, INFO, WARNING, ERROR, CRITICAL.
class LevelName final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        const std::string_view name = [&] {
            // Trace shares the DEBUG name, and whatever is not listed, critical included, falls
            // through to CRITICAL.
            switch (msg.level) {
                case spdlog::level::trace:
                case spdlog::level::debug: return "DEBUG";
                case spdlog::level::info: return "INFO";
                case spdlog::level::warn: return "WARNING";
                case spdlog::level::err: return "ERROR";
                default: return "CRITICAL";
            }
        }();
        dest.append(name.data(), name.data() + name.size());
    }
    // Copying a pattern formatter clones its custom flags, so each copy needs its own LevelName.
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelName>();
    }
};

std::unique_ptr<spdlog::formatter> lineLayout(const std::string& fmt) {
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    // The flag is registered before the pattern is set, because set_pattern compiles the text at
    // once and must already know what "%*" means.
    formatter->add_flag<LevelName>('*').set_pattern(fmt);
    return formatter;
}

std::mutex processLoggerMutex;
std::shared_ptr<spdlog::logger> processLoggerInstance;

}  // namespace

const std::string LogHandler::kDefaultFormat = "%Y-%m-%d %H:%M:%S,%e - %g[line:%#] - %*: %v";

LogHandler::LogHandler(const std::string& name, const std::string& path, const std::string& when,
                       int back_count, const std::string& fmt, std::shared_ptr<const Clock> clock,
                       std::uintmax_t max_bytes) {
    if (path.empty()) {
        return;
    }
    if (when != "D") {
        throw std::invalid_argument("log rotation period not supported: " + when);
    }
    // Both folders are checked: either could have been put there by someone
    // else to read or redirect the log.
    platform::createPrivateDirectories(platform::pathFromUtf8(path));
    const std::filesystem::path folder = platform::pathFromUtf8(path) / "logs";
    platform::createPrivateDirectories(folder);

    auto file =
        std::make_shared<RotatingFileSink>(folder, name, back_count, std::move(clock), max_bytes);
    file->set_level(spdlog::level::info);
    file->set_formatter(lineLayout(fmt));

    auto console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    console->set_level(spdlog::level::debug);
    console->set_formatter(lineLayout(fmt));

    logger = std::make_shared<spdlog::logger>(name, spdlog::sinks_init_list{file, console});
    logger->set_level(spdlog::level::debug);
    logger->flush_on(spdlog::level::info);
    // A record that cannot be written is dropped; the caller never hears of it.
    logger->set_error_handler([](const std::string&) {});
}

void LogHandler::install() const {
    std::lock_guard lock(processLoggerMutex);
    processLoggerInstance = logger;
}

std::shared_ptr<spdlog::logger> processLogger() {
    // The caller gets its own reference, so a logger replaced by install() lives on until its last
    // user lets go.
    std::lock_guard lock(processLoggerMutex);
    return processLoggerInstance;
}

}  // namespace kestrix
