#pragma once

// Writing to the process-wide logger. Each macro takes one finished text and
// records the calling file and line. Before the logger exists, or when a
// record cannot be written, the record is dropped.

#include <spdlog/spdlog.h>

#include "src/log/LogHandler.h"

#define KESTRIX_LOG_AT(level, text)                                                        \
    do {                                                                                   \
        if (auto kestrix_logger_ = ::kestrix::processLogger()) {                           \
            kestrix_logger_->log(spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, \
                                 level, "{}", (text));                                     \
        }                                                                                  \
    } while (false)

#define LOG_DEBUG(text) KESTRIX_LOG_AT(spdlog::level::debug, text)
#define LOG_INFO(text) KESTRIX_LOG_AT(spdlog::level::info, text)
#define LOG_ERROR(text) KESTRIX_LOG_AT(spdlog::level::err, text)
