#pragma once

// The service's memory: users, registered devices, QR sign-in codes, node
// registrations, the node list and the advertised client version. Nothing is
// persisted; a reset brings everything but the node list back to the start.
//
// Threads: every member function may be called from any request thread.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kestrix::devservice {

struct UserRecord {
    nlohmann::json uid;                // integer or text, sent back as issued
    std::optional<std::string> email;  // nullopt for trial users
    std::string password;
    int member_type = 2;
    int white_type = 0;
    std::int64_t member_validity_time = 0;  // seconds since the Unix epoch

    // The members the client reads, in this order; never the password.
    nlohmann::ordered_json toJson() const;
};

// What a control request asks for a user; absent members keep their value
// (or take the defaults of a new premium user).
struct UserChange {
    std::optional<nlohmann::json> uid;
    std::optional<std::optional<std::string>> email;  // inner nullopt: clear it
    std::optional<std::string> password;
    std::optional<int> member_type;
    std::optional<int> white_type;
    std::optional<std::int64_t> member_validity_time;
};

enum class QrStatus { Unknown, Waiting, Confirmed, Refused, Expired };

struct QrState {
    QrStatus status = QrStatus::Unknown;
    std::optional<UserRecord> user;  // set when confirmed
};

class ServiceStore {
public:
    static constexpr const char* kDefaultVersion = "1.3.0";
    // A code nobody answers expires on its own after this long; longer than
    // the client's polling window, so a waiting client times out first.
    static constexpr std::chrono::seconds kQrLifetime{300};

    explicit ServiceStore(nlohmann::json nodes);

    // A new trial user for the device; every call issues a new uid.
    UserRecord registerDevice(const std::string& uuid, const std::string& platformId,
                              const std::string& packageId);
    std::optional<UserRecord> userByUid(const nlohmann::json& uid) const;
    // The user when the e-mail is known and the password matches.
    std::optional<UserRecord> signIn(const std::string& email, const std::string& password) const;
    // Updates the user named by uid, else by e-mail, else creates one.
    UserRecord putUser(const UserChange& change);

    void registerNode(const std::string& uuid, const nlohmann::json& uid, const std::string& ip);
    void markSignedIn(const std::string& uuid, const nlohmann::json& uid);
    // Also forgets the device's node registration.
    void markSignedOut(const std::string& uuid);

    std::string newQrCode();
    QrState qrState(const std::string& code);
    // The phone's answer. Returns false for an unknown code, or for a confirm
    // naming an unknown user.
    bool answerQr(const std::string& code, QrStatus answer,
                  const std::optional<nlohmann::json>& uid);
    // Every code issued since the last reset, oldest first.
    nlohmann::ordered_json qrCodes();

    // Every device that registered or was registered on a node, by uuid.
    nlohmann::ordered_json devices() const;
    // Whether the relay carries traffic for the trojan password hash
    // `hash` (of the device id, the core's password): a signed-in device
    // registered on a node. Compares in constant time.
    bool isRelayDevice(const std::string& hash) const;

    const nlohmann::json& nodes() const { return nodes_; }
    std::string version() const;
    void setVersion(const std::string& version);

    void reset();

private:
    struct Device {
        nlohmann::json uid;
        std::string platformId;
        std::string packageId;
        std::string nodeIp;  // empty until registered on a node
        bool signedIn = true;
    };
    struct QrCode {
        std::string code;
        std::chrono::steady_clock::time_point issued;
        QrStatus status = QrStatus::Waiting;
        std::string uidText;
    };

    std::int64_t now() const;
    nlohmann::json nextUid();
    QrCode* findCode(const std::string& code);
    void expireOldCodes();

    const nlohmann::json nodes_;
    mutable std::mutex mutex_;
    std::int64_t nextUid_ = 10001;
    std::map<std::string, UserRecord> users_;  // by idText(uid)
    std::map<std::string, Device> devices_;    // by uuid
    std::vector<QrCode> codes_;
    std::string version_ = kDefaultVersion;
};

const char* qrStatusName(QrStatus status);

}  // namespace kestrix::devservice
