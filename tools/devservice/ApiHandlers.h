#pragma once

// The service API under "/v2": registration and sign-in, the node list, QR
// sign-in, the global configuration and the version. Every request that
// carries "key" must carry the common-cipher text of the access key.
//
// Threads: any request thread.

#include <string>

#include "tools/devservice/Answer.h"

namespace kestrix::devservice {

class RelayUsers;
class RequestBody;
class ServiceStore;

class ApiHandlers {
public:
    // `keyText`: the expected "key" member, the common-cipher text of the
    // access key. `relayUsers`, when given, learns every device registered
    // on a node before the registration is answered.
    ApiHandlers(ServiceStore& store, std::string keyText, RelayUsers* relayUsers = nullptr);

    // `path` is the part after "/v2", e.g. "/user/login". Throws BadRequest
    // for a malformed body.
    Answer handle(const std::string& method, const std::string& path, const std::string& body);

private:
    bool keyMatches(const RequestBody& body) const;

    Answer userRegister(const RequestBody& body);
    Answer userLogin(const RequestBody& body);
    Answer userLogout(const RequestBody& body);
    Answer nodeRegister(const RequestBody& body);
    Answer nodeAll(const RequestBody& body);
    Answer qrCode();
    Answer qrCodeLogin(const RequestBody& body);
    Answer getConfig(const RequestBody& body);
    Answer version(const RequestBody& body);

    ServiceStore& store_;
    std::string keyText_;  // without white space
    RelayUsers* relayUsers_;
};

}  // namespace kestrix::devservice
