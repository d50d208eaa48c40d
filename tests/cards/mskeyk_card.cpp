/*
 * Simulates a token that keeps GOST key pairs behind passwords, with the constructor registering a
 * handler for each command it answers. Passwords, try counters, key pairs and the results of
 * earlier commands live in members, so many commands depend on what came before. Signing needs a
 * key reference chosen with 00 22, then either collected hash input or a finished digest, and a
 * verified password for that key. Checking a certificate takes the same choice of reference,
 * collects the body in chained commands, and leaves the certified public key in loadedKey_ for the
 * later signature check. Clearing the environment drops the chosen reference along with the
 * collected data, so it has to come before the choice.
 */
#include "tests/cards/mskeyk_card.h"

#include <utility>

#include "common/hex.h"

namespace cards {
namespace {

constexpr uint8_t kPin = 0x7F;
// Key pairs sit at even references from 6 to 118, and the password of key k sits at k - 1, so from
// 5 to 117. Key 6 goes with password 5, key 118 with 117.
constexpr uint8_t kFirstKey = 6;
constexpr uint8_t kLastKey = 118;
// One byte for each reference from 0 to 0x7F, indexed by the reference itself; kPin takes the last
// slot.
constexpr size_t kTableSize = 128;
constexpr uint8_t kFreeKey = 0x1F;
constexpr uint8_t kKeyPresent = 0x01;
constexpr uint8_t kPasswordSet = 0x01;
constexpr uint8_t kIssuingObject = 0x02;
constexpr uint8_t kReserved = 0xFF;

// An issuing key pair has two references, one for signing and one for checking certificates, plus
// the password that guards signing. These references lie outside the 5 to 118 range of ordinary
// keys and their passwords, so the two kinds never collide.
struct IssuingSet {
    uint8_t code;
    uint8_t signing;
    uint8_t checking;
    uint8_t password;
};
constexpr IssuingSet kIssuingSets[] = {
    {1, 0x7C, 0x02, 0x7B},
    {2, 0x7A, 0x78, 0x79},
    {3, 0x7E, 0x04, 0x7D},
};

}  // namespace

Bytes msKeyKInitialPin() {
    return utils::fromHex("3132333435363738");
}

Bytes msKeyKDefaultKeyPassword() {
    return utils::fromHex("3030303030303030");
}

Bytes msKeyKIssuingPassword() {
    return utils::fromHex("4953535545435631");
}

MSKeyKCard::MSKeyKCard(std::string serial) : serial_(std::move(serial)) {
    withFiles([](CardFileSystem& files) {
        files.addDf(0x1000, "MSKeyDF");
        files.addDf(0xD001);
    });
    // The pairs are generated afresh for each card object, so a certificate signed by one instance
    // does not check on another. The signing reference is the map key; issuerOf relies on that for
    // both roles.
    for (const IssuingSet& set : kIssuingSets) {
        issuers_.emplace(set.signing,
                         Issuer{set.code, GostCardKey::generate(paramsetOfCode(set.code))});
    }
    answerDirectoryWalk(*this);
    on(startsWithHex("00CA0001"), [this](const CommandApdu&) {
        return withStatus(Bytes{static_cast<uint8_t>(pinSet_ ? 1 : 0)}, kOk);
    });
    on(startsWithHex("00CA00D1"), [this](const CommandApdu&) {
        return withStatus(Bytes(serial_.begin(), serial_.end()), kOk);
    });
    on(startsWithHex("00DA0001"), [this](const CommandApdu& c) {
        if (c.data != Bytes{0x01}) {
            return statusOnly(kWrongData);
        }
        pinSet_ = true;
        return statusOnly(kOk);
    });
    on(instruction(0x00, 0x20), [this](const CommandApdu& c) { return verify(c); });
    on(instruction(0x00, 0x24), [this](const CommandApdu& c) { return setReference(c); });
    on(startsWithHex("80780000"),
       [this](const CommandApdu&) { return withStatus(objectTable(), kOk); });
    on(instruction(0x80, 0x76), [this](const CommandApdu& c) { return generate(c); });
    on(startsWithHex("00040000"), [this](const CommandApdu& c) { return deleteKey(c); });
    // The prefix already fixes the length 02 and a first data byte of 00, which leaves the key
    // reference in data[1].
    on(startsWithHex("00A4090C0200"), [this](const CommandApdu& c) {
        if (keys_.count(c.data[1]) == 0) {
            return statusOnly(kFileNotFound);
        }
        selectedKey_ = c.data[1];
        return statusOnly(kOk);
    });
    // The key is looked up again here rather than remembered at selection, so one deleted since
    // then gives an error instead of stale data.
    on(startsWithHex("00460100"), [this](const CommandApdu&) {
        const auto found = selectedKey_ ? keys_.find(*selectedKey_) : keys_.end();
        if (found == keys_.end()) {
            return statusOnly(kConditionsNotSatisfied);
        }
        return withStatus(found->second.key.publicKey(), kOk);
    });
    on(instruction(0x00, 0x22), [this](const CommandApdu& c) { return manageEnvironment(c); });
    // Class byte 10 marks a piece of a longer input. Pieces pile up until sign takes them or the
    // environment is cleared.
    on(startsWithHex("102A9080"), [this](const CommandApdu& c) {
        hashInput_.insert(hashInput_.end(), c.data.begin(), c.data.end());
        return statusOnly(kOk);
    });
    on(startsWithHex("002A9E9A"), [this](const CommandApdu& c) { return sign(c); });
    on(startsWithHex("102A00BE"), [this](const CommandApdu& c) {
        certificateBody_.insert(certificateBody_.end(), c.data.begin(), c.data.end());
        return statusOnly(kOk);
    });
    on(startsWithHex("002A00AE"), [this](const CommandApdu& c) { return checkCertificate(c); });
    on(startsWithHex("002A00A8"), [this](const CommandApdu& c) { return verifySignature(c); });
    on(startsWithHex("805200"), [this](const CommandApdu& c) {
        loadedKey_.reset();
        tries_.forget(c.p2);
        return statusOnly(kOk);
    });
}

bool MSKeyKCard::pinSet() {
    bool set = false;
    withFiles([&](CardFileSystem&) { set = pinSet_; });
    return set;
}

// Starts with everything reserved, then fills the ordinary keys and passwords and the fixed
// objects. References such as 0, 1, 3 and 119 stay reserved. A password byte says whether one was
// stored, so a reference still on its default shows 0 although verify accepts it.
Bytes MSKeyKCard::objectTable() {
    Bytes table(kTableSize, kReserved);
    withFiles([&](CardFileSystem&) {
        for (unsigned k = kFirstKey; k <= kLastKey; k += 2) {
            table[k] = keys_.count(static_cast<uint8_t>(k)) != 0 ? kKeyPresent : kFreeKey;
            table[k - 1] = passwords_.count(static_cast<uint8_t>(k - 1)) != 0 ? kPasswordSet : 0;
        }
        for (const IssuingSet& set : kIssuingSets) {
            table[set.signing] = kIssuingObject;
            table[set.checking] = kIssuingObject;
            table[set.password] = kPasswordSet;
        }
        table[kPin] = kPasswordSet;
    });
    return table;
}

std::optional<Bytes> MSKeyKCard::publicKeyAt(uint8_t k) {
    std::optional<Bytes> key;
    withFiles([&](CardFileSystem&) {
        if (const auto found = keys_.find(k); found != keys_.end()) {
            key = found->second.key.publicKey();
        }
    });
    return key;
}

// An empty result means that the reference has no password at all. That stays unambiguous because
// setReference refuses empty data.
Bytes MSKeyKCard::passwordOf(uint8_t reference) const {
    if (reference == kPin) {
        // A PIN stored by setReference takes effect once 00 DA 00 01 has set pinSet_; until then
        // the initial PIN is still the one compared.
        return pinSet_ ? pin_ : msKeyKInitialPin();
    }
    for (const IssuingSet& set : kIssuingSets) {
        if (set.password == reference) {
            return msKeyKIssuingPassword();
        }
    }
    if (const auto found = passwords_.find(reference); found != passwords_.end()) {
        return found->second;
    }
    // Accepts the odd references 5 to 117. 119 is odd too but fails the upper bound, as no key 120
    // exists among the ordinary ones.
    const bool keyPassword =
        reference % 2 == 1 && reference >= kFirstKey - 1 && reference < kLastKey;
    return keyPassword ? msKeyKDefaultKeyPassword() : Bytes{};
}

Bytes MSKeyKCard::verify(const CommandApdu& c) {
    const Bytes expected = passwordOf(c.p2);
    if (expected.empty()) {
        return statusOnly(kDataNotFound);
    }
    return statusOnly(tries_.check(c.p2, expected, c.data));
}

Bytes MSKeyKCard::setReference(const CommandApdu& c) {
    if (c.p1 != 0x01 || c.data.empty()) {
        return statusOnly(kWrongData);
    }
    if (c.p2 == kPin) {
        if (!tries_.verified(kPin)) {
            return statusOnly(kSecurityNotSatisfied);
        }
        pin_ = c.data;
    } else if (passwordOf(c.p2).empty()) {
        return statusOnly(kDataNotFound);
    } else {
        passwords_[c.p2] = c.data;
    }
    tries_.reset(c.p2);
    return statusOnly(kOk);
}

Bytes MSKeyKCard::generate(const CommandApdu& c) {
    const uint8_t k = c.p2;
    // P1 carries the paramset code on top of 0x50: 0x51 gives code 1. A P1 below 0x50 wraps to a
    // high value, 0x4F to 0xFF.
    const auto code = static_cast<uint8_t>(c.p1 - 0x50);
    const char paramset = paramsetOfCode(code);
    // For key 6 the data must be 00 06 05 01 09, naming both the key and its password reference.
    const Bytes expected = {0x00, k, static_cast<uint8_t>(k - 1), 0x01, 0x09};
    if (k < kFirstKey || k > kLastKey || k % 2 != 0 || paramset == 0 || paramset == '0' ||
        c.data != expected) {
        return statusOnly(kWrongData);
    }
    // An existing key is never overwritten; it has to be deleted first.
    if (keys_.count(k) != 0) {
        return statusOnly(kConditionsNotSatisfied);
    }
    if (!tries_.verified(static_cast<uint8_t>(k - 1))) {
        return statusOnly(kSecurityNotSatisfied);
    }
    keys_.emplace(k, CardKey{GostCardKey::generate(paramset), code});
    return statusOnly(kOk);
}

Bytes MSKeyKCard::deleteKey(const CommandApdu& c) {
    if (c.data.size() != 2 || keys_.count(c.data[1]) == 0) {
        return statusOnly(kDataNotFound);
    }
    const uint8_t k = c.data[1];
    if (!tries_.verified(static_cast<uint8_t>(k - 1))) {
        return statusOnly(kSecurityNotSatisfied);
    }
    keys_.erase(k);
    // Without its stored password the reference falls back to the default, so the next key made at
    // this place starts from that.
    passwords_.erase(static_cast<uint8_t>(k - 1));
    tries_.reset(static_cast<uint8_t>(k - 1));
    return statusOnly(kOk);
}

Bytes MSKeyKCard::manageEnvironment(const CommandApdu& c) {
    if (c.p1 == 0xF3) {
        environmentKey_.reset();
        hashInput_.clear();
        certificateBody_.clear();
        return statusOnly(kOk);
    }
    // Tag 84 wins when both tags are present. Whether the reference names a key is left to the
    // command that uses it.
    if (c.p1 == 0xC1 && c.p2 == 0xB6) {
        auto key = simpleTlv(c.data, 0x84);
        if (!key) {
            key = simpleTlv(c.data, 0x83);
        }
        if (!key || key->size() != 1) {
            return statusOnly(kWrongData);
        }
        environmentKey_ = (*key)[0];
        return statusOnly(kOk);
    }
    if (c.p1 == 0xC1 && c.p2 == 0xAA) {
        const auto algorithm = simpleTlv(c.data, 0x80);
        return statusOnly(algorithm && *algorithm == Bytes{0x11} ? kOk : kWrongData);
    }
    return statusOnly(kWrongP1P2);
}

// Both references of a set lead to the same pair: 0x7C when signing and 0x02 when checking each
// find the issuer stored under 0x7C. Null means that the reference has no such role.
const MSKeyKCard::Issuer* MSKeyKCard::issuerOf(uint8_t reference, bool signing) const {
    for (const IssuingSet& set : kIssuingSets) {
        if ((signing ? set.signing : set.checking) == reference) {
            return &issuers_.at(set.signing);
        }
    }
    return nullptr;
}

Bytes MSKeyKCard::sign(const CommandApdu& c) {
    if (!environmentKey_) {
        return statusOnly(kConditionsNotSatisfied);
    }
    // Without data the card signs what it hashed itself.
    Bytes digest;
    if (c.data.empty()) {
        // The collected input is emptied even if a check below refuses the command, so a retry
        // must send it again.
        digest = gostHash94(std::exchange(hashInput_, {}));
    } else if (c.data.size() == 32) {
        // A digest from outside arrives in the opposite byte order to the one the key object is
        // given; verifySignature reverses it likewise.
        digest = reversedBytes(c.data);
    } else {
        return statusOnly(kWrongData);
    }
    if (const Issuer* issuer = issuerOf(*environmentKey_, true)) {
        for (const IssuingSet& set : kIssuingSets) {
            if (set.signing == *environmentKey_ && !tries_.verified(set.password)) {
                return statusOnly(kSecurityNotSatisfied);
            }
        }
        return withStatus(swappedHalves(issuer->key.sign(digest)), kOk);
    }
    const auto found = keys_.find(*environmentKey_);
    if (found == keys_.end()) {
        return statusOnly(kDataNotFound);
    }
    if (!tries_.verified(static_cast<uint8_t>(*environmentKey_ - 1))) {
        return statusOnly(kSecurityNotSatisfied);
    }
    return withStatus(swappedHalves(found->second.key.sign(digest)), kOk);
}

Bytes MSKeyKCard::checkCertificate(const CommandApdu& c) {
    const Issuer* issuer = environmentKey_ ? issuerOf(*environmentKey_, false) : nullptr;
    // Taking the body out leaves nothing behind for the next certificate, whether this one passes
    // or not.
    const Bytes certificate = std::exchange(certificateBody_, {});
    // 7F 21 is a two-byte tag: 7F 21 L body.
    if (issuer == nullptr || certificate.size() < 3 || certificate[0] != 0x7F ||
        certificate[1] != 0x21 || certificate[2] != certificate.size() - 3) {
        return statusOnly(kWrongData);
    }
    const Bytes content(certificate.begin() + 3, certificate.end());
    // The signature object is 5F 37 40 and 64 bytes, 67 in all. It covers the content without the
    // 7F 21 L header.
    if (c.data.size() != 67 || c.data[0] != 0x5F || c.data[1] != 0x37 || c.data[2] != 0x40) {
        return statusOnly(kWrongData);
    }
    const Bytes signature(c.data.begin() + 3, c.data.end());
    if (!issuer->key.verify(gostHash94(content), swappedHalves(signature))) {
        return statusOnly(kSecurityNotSatisfied);
    }
    // The certified key: the 64 bytes behind 5F 49 40 at the end.
    constexpr size_t kKeyPart = 64 + 3;
    if (content.size() < kKeyPart || content[content.size() - kKeyPart] != 0x5F ||
        content[content.size() - kKeyPart + 1] != 0x49) {
        return statusOnly(kWrongData);
    }
    try {
        // The certified key takes over the issuer's paramset. If fromPublic throws, the assignment
        // never happens and a key loaded earlier stays in place.
        loadedKey_ = CardKey{GostCardKey::fromPublic(paramsetOfCode(issuer->code),
                                                     Bytes(content.end() - 64, content.end())),
                             issuer->code};
    } catch (const std::exception&) {
        return statusOnly(kWrongData);
    }
    return statusOnly(kOk);
}

Bytes MSKeyKCard::verifySignature(const CommandApdu& c) {
    if (!loadedKey_) {
        return statusOnly(kConditionsNotSatisfied);
    }
    const auto hash = simpleTlv(c.data, 0x9A);
    // The signature object follows the hash object directly: for a 32-byte hash, tag, length and
    // value take 34 bytes, so the search starts at offset 34.
    const auto signature = hash ? simpleTlv(c.data, 0x9E, 2 + hash->size()) : std::nullopt;
    if (!hash || !signature) {
        return statusOnly(kWrongData);
    }
    return statusOnly(loadedKey_->key.verify(reversedBytes(*hash), swappedHalves(*signature))
                          ? kOk
                          : kSecurityNotSatisfied);
}

}  // namespace cards
