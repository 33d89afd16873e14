#pragma once

// The control API under "/control" for tests and demos: reset, overrides,
// users, the request log, the phone side of QR sign-in and the version. The
// server answers it only to loopback peers.
//
// Threads: any request thread.

#include <string>

#include "tools/devservice/Answer.h"

namespace kestrix::devservice {

class OverrideTable;
class RequestBody;
class RequestLog;
class ServiceStore;

class ControlHandlers {
public:
    ControlHandlers(ServiceStore& store, OverrideTable& overrides, RequestLog& log);

    // `path` is the part after "/control", e.g. "/reset". Throws BadRequest
    // for a malformed body.
    Answer handle(const std::string& method, const std::string& path, const std::string& body);

private:
    Answer reset();
    Answer user(const RequestBody& body);
    Answer qr(const RequestBody& body);
    Answer version(const RequestBody& body);

    ServiceStore& store_;
    OverrideTable& overrides_;
    RequestLog& log_;
};

}  // namespace kestrix::devservice
