/*
 * Holds users, devices and QR codes in memory behind one mutex, which the public functions that
 * touch changing state take for their whole run. The private helpers expect it to be held already,
 * since it is not recursive. Users are keyed by the text of their uid, and devices and confirmed
 * codes refer to them by uid, so a lookup can find the user gone. Records are returned as copies,
 * so callers keep nothing that needs the lock.
 */
#include "tools/devservice/ServiceStore.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

#include "core/TrojanWire.h"
#include "tools/devservice/RequestBody.h"

namespace kestrix::devservice {
namespace {

constexpr std::int64_t kTrialSeconds = 3 * 24 * 3600;
constexpr std::int64_t kPremiumSeconds = 30 * 24 * 3600;

// Gives two digits per byte, the high half first: the byte 0xa7 becomes "a7", and 16 bytes become
// 32 characters. Throws when the random generator fails, so that no predictable text is handed
// out.
std::string randomHex(std::size_t bytes) {
    std::vector<unsigned char> buffer(bytes);
    if (RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) != 1) {
        throw std::runtime_error("no random bytes");
    }
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : buffer) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

}  // namespace

nlohmann::ordered_json UserRecord::toJson() const {
    nlohmann::ordered_json record;
    record["uid"] = uid;
    // A trial user's absent e-mail is sent as an empty text, so the member is there for every
    // user.
    record["email"] = email.value_or("");
    record["member_type"] = member_type;
    record["white_type"] = white_type;
    record["member_validity_time"] = member_validity_time;
    return record;
}

const char* qrStatusName(QrStatus status) {
    switch (status) {
        case QrStatus::Waiting:
            return "waiting";
        case QrStatus::Confirmed:
            return "confirmed";
        case QrStatus::Refused:
            return "refused";
        case QrStatus::Expired:
            return "expired";
        case QrStatus::Unknown:
            break;
    }
    return "unknown";
}

ServiceStore::ServiceStore(nlohmann::json nodes) : nodes_(std::move(nodes)) {}

std::int64_t ServiceStore::now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Needs mutex_ held. putUser can store a user under a uid of the caller's choice, so numbers in
// use are skipped: with 10001 taken, this returns 10002 and leaves the counter at 10003.
nlohmann::json ServiceStore::nextUid() {
    while (users_.count(std::to_string(nextUid_))) {
        ++nextUid_;
    }
    return nextUid_++;
}

UserRecord ServiceStore::registerDevice(const std::string& uuid, const std::string& platformId,
                                        const std::string& packageId) {
    std::lock_guard lock(mutex_);
    UserRecord user;
    user.uid = nextUid();
    user.member_type = 2;
    user.member_validity_time = now() + kTrialSeconds;
    users_[idText(user.uid)] = user;
    // Replaces the whole record: a device that registers again loses its node registration and
    // counts as signed in. The user made for it earlier stays in users_.
    devices_[uuid] = Device{user.uid, platformId, packageId, "", true};
    return user;
}

std::optional<UserRecord> ServiceStore::userByUid(const nlohmann::json& uid) const {
    std::lock_guard lock(mutex_);
    const auto it = users_.find(idText(uid));
    if (it == users_.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::optional<UserRecord> ServiceStore::signIn(const std::string& email,
                                               const std::string& password) const {
    std::lock_guard lock(mutex_);
    const auto user = std::find_if(users_.begin(), users_.end(), [&](const auto& entry) {
        return entry.second.email && *entry.second.email == email;
    });
    // putUser can store an empty e-mail, so an empty one is refused even if it matches. The test
    // against end() must come before the password is read through the iterator.
    if (email.empty() || user == users_.end() || user->second.password != password) {
        return std::nullopt;
    }
    return user->second;
}

UserRecord ServiceStore::putUser(const UserChange& change) {
    std::lock_guard lock(mutex_);
    UserRecord* user = nullptr;
    // A given uid decides alone: when it is unknown, the e-mail is not tried and a new user is
    // made under that uid. A request to clear the e-mail without a uid names nobody, so it also
    // makes a new user.
    if (change.uid) {
        const auto it = users_.find(idText(*change.uid));
        if (it != users_.end()) {
            user = &it->second;
        }
    } else if (change.email && *change.email) {
        for (auto& [key, candidate] : users_) {
            if (candidate.email == **change.email) {
                user = &candidate;
                break;
            }
        }
    }
    if (!user) {
        UserRecord fresh;
        fresh.uid = change.uid ? *change.uid : nextUid();
        fresh.member_type = 1;
        fresh.member_validity_time = now() + kPremiumSeconds;
        // The pointer leads to the record inside the map, so the changes below reach the stored
        // user whether it was found or just made. Map entries do not move when others are added.
        user = &(users_[idText(fresh.uid)] = fresh);
    }
    if (change.email) {
        // The outer optional says that the e-mail changes; the inner one may be nullopt, which
        // clears it.
        user->email = *change.email;
    }
    if (change.password) {
        user->password = *change.password;
    }
    if (change.member_type) {
        user->member_type = *change.member_type;
    }
    if (change.white_type) {
        user->white_type = *change.white_type;
    }
    if (change.member_validity_time) {
        user->member_validity_time = *change.member_validity_time;
    }
    return *user;
}

void ServiceStore::registerNode(const std::string& uuid, const nlohmann::json& uid,
                                const std::string& ip) {
    std::lock_guard lock(mutex_);
    // Creates the device when the uuid is new, signed in by default. For a known device signedIn
    // is left alone, so one that signed out stays out until markSignedIn.
    Device& device = devices_[uuid];
    device.uid = uid;
    device.nodeIp = ip;
}

void ServiceStore::markSignedIn(const std::string& uuid, const nlohmann::json& uid) {
    std::lock_guard lock(mutex_);
    Device& device = devices_[uuid];
    device.uid = uid;
    device.signedIn = true;
}

void ServiceStore::markSignedOut(const std::string& uuid) {
    std::lock_guard lock(mutex_);
    // Uses find, not [], so that signing out an unknown uuid does not create a device.
    if (const auto it = devices_.find(uuid); it != devices_.end()) {
        it->second.signedIn = false;
        it->second.nodeIp.clear();
    }
}

std::string ServiceStore::newQrCode() {
    std::lock_guard lock(mutex_);
    expireOldCodes();
    // The age is measured on the steady clock, so setting the system time neither expires a code
    // nor prolongs it.
    QrCode code{randomHex(16), std::chrono::steady_clock::now(), QrStatus::Waiting, ""};
    codes_.push_back(code);
    return code.code;
}

// Needs mutex_ held; the pointer is good only until codes_ grows or is cleared.
ServiceStore::QrCode* ServiceStore::findCode(const std::string& code) {
    const auto it =
        std::find_if(codes_.begin(), codes_.end(), [&](const QrCode& c) { return c.code == code; });
    return it == codes_.end() ? nullptr : &*it;
}

// No timer runs: codes age when newQrCode, qrState or qrCodes calls this, with mutex_ held. Only
// waiting codes expire, so an answer already given stays. With the limit at 300 seconds, a code
// aged exactly 300 is still waiting and one aged 301 is not.
void ServiceStore::expireOldCodes() {
    const auto limit = std::chrono::steady_clock::now() - kQrLifetime;
    for (QrCode& code : codes_) {
        if (code.status == QrStatus::Waiting && code.issued < limit) {
            code.status = QrStatus::Expired;
        }
    }
}

QrState ServiceStore::qrState(const std::string& code) {
    std::lock_guard lock(mutex_);
    expireOldCodes();
    const QrCode* found = findCode(code);
    if (!found) {
        return {};
    }
    QrState state{found->status, std::nullopt};
    if (found->status == QrStatus::Confirmed) {
        // The user is looked up at each call, not stored with the code, so changes made after the
        // confirmation show. The status set below is that of the returned copy; the stored code
        // stays confirmed.
        const auto user = users_.find(found->uidText);
        if (user == users_.end()) {
            // The user went away (a control update replaced it): the code is
            // no longer good for anything.
            state.status = QrStatus::Expired;
        } else {
            state.user = user->second;
        }
    }
    return state;
}

bool ServiceStore::answerQr(const std::string& code, QrStatus answer,
                            const std::optional<nlohmann::json>& uid) {
    std::lock_guard lock(mutex_);
    QrCode* found = findCode(code);
    if (!found) {
        return false;
    }
    if (answer == QrStatus::Confirmed) {
        // Checked before anything is written, so a refused confirm leaves the code as it was.
        if (!uid || !users_.count(idText(*uid))) {
            return false;
        }
        found->uidText = idText(*uid);
    }
    found->status = answer;
    return true;
}

nlohmann::ordered_json ServiceStore::qrCodes() {
    std::lock_guard lock(mutex_);
    expireOldCodes();
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const QrCode& code : codes_) {
        list.push_back({{"code", code.code}, {"status", qrStatusName(code.status)}});
    }
    return list;
}

nlohmann::ordered_json ServiceStore::devices() const {
    std::lock_guard lock(mutex_);
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& [uuid, device] : devices_) {
        list.push_back({{"uuid", uuid},
                        {"uid", device.uid},
                        {"platform_id", device.platformId},
                        {"package_id", device.packageId},
                        {"node_ip", device.nodeIp},
                        {"signed_in", device.signedIn}});
    }
    return list;
}

bool ServiceStore::isRelayDevice(const std::string& hash) const {
    std::lock_guard lock(mutex_);
    // Every device is compared in full, so the time taken does not tell how
    // much of a guess was right.
    bool found = false;
    for (const auto& [uuid, device] : devices_) {
        const std::string known = trojan::passwordHash(uuid);
        // The sizes must agree first, because the comparison reads hash.size() bytes from both
        // texts.
        const bool same = known.size() == hash.size() &&
                          CRYPTO_memcmp(known.data(), hash.data(), hash.size()) == 0;
        // The operators are & and |, not && and ||, so all operands are evaluated and the loop
        // does not stop at a match.
        found = found | (same & device.signedIn & !device.nodeIp.empty());
    }
    return found;
}

std::string ServiceStore::version() const {
    std::lock_guard lock(mutex_);
    return version_;
}

void ServiceStore::setVersion(const std::string& version) {
    std::lock_guard lock(mutex_);
    version_ = version;
}

void ServiceStore::reset() {
    std::lock_guard lock(mutex_);
    // Numbering starts over too, so a uid issued before the reset can come back for another user.
    nextUid_ = 10001;
    users_.clear();
    devices_.clear();
    codes_.clear();
    version_ = kDefaultVersion;
}

}  // namespace kestrix::devservice
