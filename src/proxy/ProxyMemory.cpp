#include "src/proxy/ProxyMemory.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "src/fileTools/FileTool.h"
#include "src/fileTools/JsonText.h"
#include "src/log/Log.h"

namespace kestrix {
namespace {

using Memory = nlohmann::ordered_json;

ProxyValues valuesOf(const Memory& values) {
    ProxyValues map;
    for (const auto& [name, value] : values.items()) {
        map[name] = value.get<std::string>();
    }
    return map;
}

Memory asMemory(const ProxyValues& values) {
    Memory memory = Memory::object();
    for (const auto& [name, value] : values) {
        memory[name] = value;
    }
    return memory;
}

// A file not of the documented form is damaged: it counts as no record.
Memory load(const std::filesystem::path& file, const std::string& owner) {
    try {
        Memory memory = FileTool::loadJson(file.string());
        if (!memory.is_object()) {
            throw std::runtime_error("not a JSON object");
        }
        for (const auto& [part, record] : memory.items()) {
            // One bad part throws away the whole record, the sound parts included: the catch below
            // returns an empty object.
            if (!record.is_object() || !jsontext::isTextMap(record.value("found", Memory())) ||
                !jsontext::isTextMap(record.value("set", Memory()))) {
                throw std::runtime_error(part + " is not a record of found and set texts");
            }
        }
        return memory;
    } catch (const std::exception& e) {
        LOG_ERROR(owner + " ignores " + file.string() + ": " + e.what());
    }
    return Memory::object();
}

}  // namespace

ProxyMemory::ProxyMemory(std::filesystem::path file, std::string owner)
    : file_(std::move(file)), owner_(std::move(owner)) {}

void ProxyMemory::open(ProxyStore& store, const std::string& host, int port,
                       const std::string& white_list) {
    Memory memory = load(file_, owner_);
    std::vector<std::string> parts;
    try {
        parts = store.parts();
        for (const std::string& part : parts) {
            if (memory.contains(part)) {
                continue;
            }
            const ProxyValues found = store.read(part);
            const bool ours =
                store.pointsAt(found, store.ours(part, host, port, white_list)) ||
                store.pointsAt(found, store.ours(part, kCoreLocalHost, kCoreLocalPort, white_list));
            memory[part] = {{"found", asMemory(ours ? store.none(part) : found)}};
        }
    } catch (const ProxyReadError& e) {
        // Taken for anything, an unread setting would be put back at close
        // in place of the user's real one.
        LOG_ERROR(owner_ + ".open error=" + std::string(e.what()));
        throw std::runtime_error("the user's own proxy setting cannot be read: " +
                                 std::string(e.what()));
    }
    for (const std::string& part : parts) {
        memory[part]["set"] = asMemory(store.ours(part, host, port, white_list));
    }
    if (parts.empty()) {
        return;
    }
    try {
        FileTool::saveJson(memory, file_.string());
    } catch (const std::exception& e) {
        // Without a record, close could not give the user's setting back.
        LOG_ERROR(owner_ + ".open error=" + std::string(e.what()));
        throw std::runtime_error("the user's own proxy setting cannot be kept: " +
                                 std::string(e.what()));
    }
    bool taken = true;
    for (const std::string& part : parts) {
        const Memory& record = memory[part];
        taken = store.write(part, valuesOf(record["set"]), valuesOf(record["found"])) && taken;
    }
    if (!taken) {
        throw std::runtime_error("the system did not take the proxy setting");
    }
}

bool ProxyMemory::close(ProxyStore& store) {
    Memory memory = load(file_, owner_);
    if (memory.empty()) {
        // A setting of ours still in place (the record was lost or damaged)
        // is switched off; any other is the user's.
        std::vector<std::string> parts;
        try {
            parts = store.parts();
        } catch (const ProxyReadError& e) {
            LOG_ERROR(owner_ + ".close leaves the setting as it is: " + std::string(e.what()));
        }
        for (const std::string& part : parts) {
            ProxyValues current;
            try {
                current = store.read(part);
            } catch (const ProxyReadError& e) {
                LOG_ERROR(owner_ + ".close leaves " + part + " as it is: " + e.what());
                continue;
            }
            if (store.pointsAt(current, store.ours(part, kCoreLocalHost, kCoreLocalPort, ""))) {
                memory[part] = {{"found", asMemory(store.none(part))}, {"set", asMemory(current)}};
            }
        }
    }
    bool restored = true;
    for (const auto& [part, record] : memory.items()) {
        restored = store.write(part, valuesOf(record["found"]), valuesOf(record["set"])) && restored;
    }
    if (!restored) {
        // The record stays, so the next close tries again.
        LOG_ERROR(owner_ + ".close: the system proxy setting is not back as it was");
        return false;
    }
    try {
        // Also a damaged record: it could give nothing back anyway.
        FileTool::deleteFile(file_.string());
    } catch (const std::exception& e) {
        LOG_ERROR(owner_ + ".close error=" + std::string(e.what()));
    }
    return true;
}

}  // namespace kestrix
