/*
 * Runs the PKCS#11 token layer against SoftHSM2 and gives it RSA material to work with. The lookup
 * helpers turn a token's label into its slot, and from there into the serial or slot description.
 * SoftHsmToken fills in the RSA-specific overrides and leaves login, key records and sessions to
 * its base class. OpenSslCa is independent of the token: it keeps keys, requests and certificates
 * as files in one folder, under the name the caller gives.
 */
#pragma once

// What the PKCS#11 layer's tests and benchmark share: the slot of a SoftHSM2
// token by its label, a token family for SoftHSM2's RSA keys, and an OpenSSL
// test CA that issues RSA certificates. Test-only, header-only.

#include <cctype>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "common/algorithm_entries.h"
#include "common/bytes.h"
#include "common/code_pages.h"
#include "pki/x509_errors.h"
#include "signer/pkcs11/pkcs11_module.h"
#include "signer/pkcs11/pkcs11_token.h"
#include "signer/records/provider_errors.h"
#include "tests/support/softhsm.h"
#include "tests/support/test_support.h"

namespace pkcs11test {

// PKCS#11 text fields have a fixed width, are padded with blanks and carry no terminating null, so
// the size must be passed. "abc" followed by blanks becomes "abc". For an all-blank field the
// search yields npos, adding 1 wraps it to 0, and the whole text is erased.
inline std::string trimmedField(const CK_UTF8CHAR* field, size_t size) {
    std::string text(reinterpret_cast<const char*>(field), size);
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

// SoftHSM2 with the tokens of the layer's tests, or null.
inline testsupport::SoftHsm* softHsm() {
    return testsupport::SoftHsm::instance({"binding", "helper", "token"});
}

// SoftHSM2 with the token of the label initialised afresh, or null.
inline testsupport::SoftHsm* freshToken(const std::string& label) {
    testsupport::SoftHsm* hsm = softHsm();
    // Null covers both SoftHSM2 being absent and a failed reset; the null check must come first
    // because reset is called on the pointer.
    return hsm != nullptr && hsm->reset(label) ? hsm : nullptr;
}

// The first slot with the label wins, so labels need to be unique. A missing token throws, since 0
// is a valid slot number and could not serve as a "not found" answer.
inline CK_SLOT_ID slotOfLabel(const Pkcs11& module, const std::string& label) {
    for (const CK_SLOT_ID slot : module.slotList(true)) {
        const CK_TOKEN_INFO info = module.tokenInfo(slot);
        if (trimmedField(info.label, sizeof info.label) == label) {
            return slot;
        }
    }
    throw std::runtime_error("no token " + label);
}

// Keeps the letter case the module reports; tokenIdOfLabel builds the upper-case form from it.
inline std::string serialOfLabel(const Pkcs11& module, const std::string& label) {
    const CK_TOKEN_INFO info = module.tokenInfo(slotOfLabel(module, label));
    return trimmedField(info.serialNumber, sizeof info.serialNumber);
}

// The serial as the layer asks for it: upper-cased, as it compares.
inline std::string tokenIdOfLabel(const Pkcs11& module, const std::string& label) {
    std::string serial = serialOfLabel(module, label);
    for (char& c : serial) {
        // The cast to unsigned char is needed because toupper is undefined for negative values
        // other than EOF, which a plain char may hold.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return serial;
}

inline std::string slotDescriptionOfLabel(const Pkcs11& module, const std::string& label) {
    const CK_SLOT_INFO info = module.slotInfo(slotOfLabel(module, label));
    return trimmedField(info.slotDescription, sizeof info.slotDescription);
}

inline const std::string kRsaOid(algorithms::kRsaEncryption.oid);
// The key under which paramSetMap() lists kRsaOid. createNewRsaKey hands both the OID and that map
// to the new record, so they have to agree.
inline constexpr uint8_t kRsaCode = 0x20;

// A token family for SoftHSM2's RSA keys: PINs and passwords as UTF-8, RSA
// signatures with CKM_RSA_PKCS, no key agreement.
class SoftHsmToken : public Pkcs11Token {
public:
    SoftHsmToken(const std::string& readerName, const std::string& serial,
                 const std::string& typeId = "softhsm_rsa")
        : Pkcs11Token(readerName, testsupport::SoftHsm::kModuleName) {
        setDeviceInfo({typeId, "SoftHSM", 2});
        setId(serial);
        setHasPin(true);
    }

    // What pinTries() reports. Nothing in this class lowers it after a wrong PIN, so a test sets
    // the count it wants to see.
    int triesLeft = 3;

    using Pkcs11Token::getNextKeyId;
    using Pkcs11Token::sessionHelper;

    RsaPublicKey getRsaPublicKey(const Key& key) override {
        // Stays in scope until the return, so the key is read before the guard is released.
        TokenLoginGuard login(this);
        return getRsaPublicKeyImpl(key);
    }

    // Signatures come back in the order of the items. Every item is digested first, with its own
    // algorithm, and only then is the login taken and the key selected, once for the whole batch.
    std::vector<Bytes> rsaSign(const Key& key, const std::vector<Bytes>& items,
                               const std::vector<Algorithm>& digestAlgorithms) override {
        std::vector<Bytes> digests;
        for (size_t i = 0; i < items.size(); ++i) {
            // at() throws std::out_of_range when there are fewer algorithms than items; surplus
            // algorithms are ignored.
            digests.push_back(digest(items[i], digestAlgorithms.at(i), false, ""));
        }
        TokenLoginGuard login(this);
        setKey(key, getKeyPassword(key->alias()));
        std::vector<Bytes> signatures;
        for (const Bytes& hash : digests) {
            signatures.push_back(signDigest(privateKeyHandle(key), hash, CKM_RSA_PKCS));
        }
        return signatures;
    }

    Key createNewRsaKey(const std::string& alias, uint16_t systemId, const std::u16string& password,
                        uint32_t keyBits) override {
        TokenLoginGuard login(this);
        // The same id goes to the generated key pair and to the record below, which is what ties
        // the two together.
        const Bytes id = getNextKeyId();
        const Algorithm rsa(algorithms::kRsaEncryption);
        const auto keyPair = helper().generateRSAKeyPair(id, rsa, keyBits);
        changePassword(keyPair.second, password);
        cacheKeyPassword(alias, password);
        Key key = std::make_shared<pkcs11::KeyRecord>(alias, systemId, rsa, kRsaOid, paramSetMap(),
                                                      cryptoType(), id);
        // The record is written before the key information is refreshed, so that the refresh runs
        // with the new record already in place.
        writeKeyRecord(key);
        updateKeysInfoImpl();
        return key;
    }

    bool verifySign(const Bytes&, const Bytes&, const Bytes&, const Algorithm&, const std::string&,
                    bool) override {
        throw FunctionNotImplemented();
    }

protected:
    Bytes serialData() override { return {}; }
    std::map<uint8_t, std::string> paramSetMap() override { return {{kRsaCode, kRsaOid}}; }
    // No hashing takes place: the result is the plain UTF-8 bytes, so u"1234" gives 31 32 33 34 in
    // hex.
    Bytes makePasswordHash(const std::u16string& password) override {
        const std::string utf8 = utils::utf16ToUtf8(password);
        return Bytes(utf8.begin(), utf8.end());
    }
    // Every RSA algorithm maps to the one mechanism, and anything else is refused by name.
    CK_MECHANISM_TYPE signAlgorithm(const Algorithm& algorithm) override {
        if (!algorithm.isRsa()) {
            throw UnsupportedAlgorithm(algorithm.name());
        }
        return CKM_RSA_PKCS;
    }
    CK_OBJECT_HANDLE createSessionKey(CK_OBJECT_HANDLE, GostKeyTransport&, const Bytes&,
                                      const Algorithm&, const std::string&, bool) override {
        throw FunctionNotImplemented();
    }
    Bytes encrypt(CK_OBJECT_HANDLE, const Bytes&, Bytes&, const Algorithm&) override {
        throw FunctionNotImplemented();
    }
    Bytes decrypt(CK_OBJECT_HANDLE, const Bytes&, const Bytes&, const Algorithm&) override {
        throw FunctionNotImplemented();
    }
    int pinTries() override { return triesLeft; }
};

// An RSA CA made with OpenSSL, issuing certificates into its folder.
class OpenSslCa {
public:
    // A failed OpenSSL run does not throw; it only leaves ok() false, so check that before
    // issuing. The key is written unencrypted (-nodes) so that later commands need no passphrase,
    // and the doubled backslashes keep the subject's blanks inside one shell argument.
    OpenSslCa() {
        ok_ = run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + path("ca.key") + " -out " +
                  path("ca.pem") + " -subj /CN=Token\\ Test\\ CA -days 30");
    }

    bool ok() const { return ok_; }
    std::string path(const std::string& name) const { return (folder_ / name).string(); }

    // A new RSA key (name.key.der, name.pub.der) and its certificate
    // (name.der) with the serial, for planting on a token.
    bool issueKeyAndCertificate(const std::string& name, const std::string& serial) {
        // The name serves as both file stem and common name. The steps are chained, so the first
        // failure skips the rest and returns false, leaving the files made so far in the folder.
        return run("openssl req -newkey rsa:2048 -nodes -keyout " + path(name + ".key") + " -out " +
                   path(name + ".csr") + " -subj /CN=" + name) &&
               run("openssl pkey -in " + path(name + ".key") + " -outform DER -out " +
                   path(name + ".key.der")) &&
               run("openssl pkey -in " + path(name + ".key") + " -pubout -outform DER -out " +
                   path(name + ".pub.der")) &&
               signRequestFile(path(name + ".csr"), name, serial);
    }

    // The certificate of a PEM or DER request, checked and signed by the CA;
    // empty when OpenSSL refuses the request.
    Bytes signRequest(const Bytes& request, const std::string& name, const std::string& serial) {
        testsupport::writeFile(folder_ / (name + ".req"), request);
        // A PEM request starts with a dash, while a DER one starts with the SEQUENCE tag 0x30. The
        // size test comes first so that an empty request is never indexed; anything of 5 bytes or
        // fewer is passed on as DER.
        const bool pem = request.size() > 5 && request[0] == '-';
        if (!signRequestFile(path(name + ".req"), name, serial, pem ? "PEM" : "DER")) {
            return {};
        }
        return testsupport::readFile(folder_ / (name + ".der"));
    }

    Bytes certificate(const std::string& name) const {
        return testsupport::readFile(folder_ / (name + ".der"));
    }

private:
    // Output is discarded, so the exit code is the only thing a caller learns about a failure.
    static bool run(const std::string& command) {
        return testsupport::runCommand(command + " >/dev/null 2>&1").exitCode == 0;
    }

    // The first command checks the request's signature against its own public key, and the
    // certificate is made only if that command exits with 0. The form applies to the request
    // alone; the certificate is written as DER in either case.
    bool signRequestFile(const std::string& request, const std::string& name,
                         const std::string& serial, const std::string& form = "PEM") {
        return run("openssl req -verify -noout -inform " + form + " -in " + request) &&
               run("openssl x509 -req -inform " + form + " -in " + request + " -CA " +
                   path("ca.pem") + " -CAkey " + path("ca.key") + " -set_serial " + serial +
                   " -days 30 -outform DER -out " + path(name + ".der"));
    }

    testsupport::TemporaryFolder folder_;
    bool ok_ = false;
};

}  // namespace pkcs11test
