/*
 * Simulates a card behind AbstractToken with plain public members: a PIN, keys, passwords by alias
 * and a serial, which a test sets up beforehand and inspects afterwards. The protected overrides,
 * paramSetMap aside, pass through step() before doing anything else, so the recorded names show
 * the order in which the card was driven. Keys enter cardKeys through addCardKey or
 * generateKeyPair and reach the store's own key list only when updateKeysInfoImpl copies them
 * over. No cryptography takes place: public keys and signatures are predictable bytes that a test
 * can work out by hand.
 */
#pragma once

// A token whose card operations only write their names into a step list, for
// the tests of the token base. Any step can be told to fail. Header-only; not
// part of the library.

#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/algorithm_entries.h"
#include "common/shared_constants.h"
#include "signer/records/provider_errors.h"
#include "signer/tokens/abstract_token.h"

namespace testsupport {

// The failure a step was told to raise.
class InjectedFailure : public std::runtime_error {
public:
    explicit InjectedFailure(const std::string& step) : std::runtime_error("injected: " + step) {}
};

class FakeToken : public AbstractToken {
public:
    explicit FakeToken(const std::string& readerName = "Fake Reader 00 00", int version = 3)
        : AbstractToken(readerName) {
        setDeviceInfo({"umarv2key", "ST19", version});
        // login compares the PIN only while hasPin() is true; without this flag it would accept
        // any PIN.
        setHasPin(true);
    }

    std::vector<std::string> steps;
    // Entries must equal the whole recorded name, including a key number or alias: "setKey k1"
    // fails that step for k1 alone, while "setKey" matches nothing.
    std::set<std::string> failing;  // steps that throw InjectedFailure
    std::u16string cardPin = u"12345678";
    std::map<std::string, std::u16string> cardPasswords;  // by alias
    std::vector<Key> cardKeys;
    Bytes serial{0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
    int keyListReads = 0;

    // Puts the key on the card only. Repeating an alias adds a second record but replaces the one
    // password both share.
    Key addCardKey(const std::string& alias, uint8_t number, const std::u16string& password) {
        auto key = std::make_shared<KeyRecord>();
        key->setAlias(alias);
        key->setKeyNumber(number);
        key->setSignAlgorithm(Algorithm(algorithms::kGost3410_2001));
        key->setParamsOid(oid::kGost3410_2001CryptoProAParamSet);
        cardKeys.push_back(key);
        cardPasswords[alias] = password;
        return key;
    }

    // KeyStore operations the base leaves to the token kinds.
    void changePin(const std::u16string&) override { throw FunctionNotImplemented(); }
    void deleteKey(const Key&) override { throw FunctionNotImplemented(); }
    Bytes importUserCertificate(const Key&, const Bytes&) override {
        throw FunctionNotImplemented();
    }
    void deleteUserCertificate(const Key&) override { throw FunctionNotImplemented(); }
    Bytes importCertificate(const Bytes&, int32_t) override { throw FunctionNotImplemented(); }
    void deleteCertificate(const Bytes&, int32_t) override { throw FunctionNotImplemented(); }
    std::vector<SignedData> signByCert(const X509&, const std::vector<pkcs9::Attributes>&,
                                       bool) override {
        throw FunctionNotImplemented();
    }
    bool verifySign(const Bytes&, const Bytes&, const Bytes&, const Algorithm&, const std::string&,
                    bool) override {
        throw FunctionNotImplemented();
    }
    // Answers an empty list where its neighbours throw, so the card looks like one without
    // certificates.
    std::vector<X509> certificateList(int32_t) override { return {}; }

    using AbstractToken::makePasswordHash;

protected:
    // The name is recorded before the failure is raised, so a failing step still appears last in
    // the list, and the card data its caller would have changed stays as it was.
    void step(const std::string& name) {
        steps.push_back(name);
        if (failing.count(name) != 0) {
            throw InjectedFailure(name);
        }
    }

    Bytes serialData() override {
        step("serialData");
        return serial;
    }
    std::map<uint8_t, std::string> paramSetMap() override {
        return {{uint8_t{1}, std::string(oid::kGost3410_2001CryptoProAParamSet)}};
    }
    // Like the APDU tokens: connect and begin a transaction, then check the PIN.
    void login(const std::u16string& pin) override {
        // Both names are recorded before the PIN check, so a wrong PIN still leaves "login" and
        // "beginTransaction" in the list.
        step("login");
        step("beginTransaction");
        if (hasPin() && pin != cardPin) {
            InvalidPassword::raise(3);
        }
    }
    void logout() override {
        // If "endTransaction" is told to fail, "logout" is never recorded.
        step("endTransaction");
        step("logout");
    }
    void setSecurityEnvironment(uint8_t keyNumber, bool) override {
        step("setSecurityEnvironment " + std::to_string(keyNumber));
    }
    void restoreSecurityEnvironment() override { step("restoreSecurityEnvironment"); }
    void setHashEnvironment(bool) override { step("setHashEnvironment"); }
    Key generateKeyPair(const std::string& alias, uint16_t, const Algorithm&, const std::string&,
                        const std::string&, const std::u16string& password) override {
        step("generateKeyPair");
        // The number comes from the count of keys, not from the numbers in use: with two keys on
        // the card the new one gets 3.
        return addCardKey(alias, static_cast<uint8_t>(cardKeys.size() + 1), password);
    }
    void verifyPassword(const Key& key, const std::u16string& password) override {
        step("verifyPassword");
        if (cardPasswords[key->alias()] != password) {
            InvalidPassword::raise(5);
        }
    }
    void writeKeyRecord(const Key& key) override { step("writeKeyRecord " + key->alias()); }
    void changePassword(const Key& key, const std::u16string& newPassword) override {
        step("changePassword");
        cardPasswords[key->alias()] = newPassword;
    }
    void updateKeysInfoImpl() override {
        step("updateKeysInfoImpl");
        ++keyListReads;
        // Cleared first, so that repeated reads don't list the same card keys twice.
        clearKeys();
        for (const auto& key : cardKeys) {
            addKey(key);
        }
    }
    void setKey(const Key& key, const std::u16string& password) override {
        step("setKey " + key->alias());
        // find, unlike operator[], adds no entry, so an alias without a password is refused even
        // when the given password is empty.
        auto found = cardPasswords.find(key->alias());
        if (found == cardPasswords.end() || found->second != password) {
            InvalidPassword::raise(5);
        }
    }
    Bytes getPublicKeyImpl(const Key& key) override {
        step("getPublicKeyImpl");
        // The key number repeated 64 times, so key 2 yields 64 bytes of 0x02 and keys with
        // different numbers stay distinguishable.
        return Bytes(64, key->keyNumber());
    }
    Bytes signHash(const Key&, const Bytes& hash, const Algorithm&) override {
        step("signHash");
        // The hash written twice, whatever the key or algorithm: a 32-byte hash gives a 64-byte
        // signature.
        Bytes signature = hash;
        signature.insert(signature.end(), hash.begin(), hash.end());
        return signature;
    }
};

}  // namespace testsupport
