/*
 * Ties a token object to one slot of the vendor's PKCS#11 module and supplies what is special to
 * this token: PIN tries, serial bytes, signature mechanism and signature checks. The constructor
 * walks the slots and stores the serial as id, and digestEngine later turns that id back into a
 * slot. PIN tries and serial bytes take another path, a raw card command whose answer
 * parseChipData splits. The helper library is shared by the token objects and guarded by
 * helperMutex. Session keys and bulk encryption are refused.
 */
#include "signer/pkcs11/cryptotokenep2.h"

#include <algorithm>
#include <mutex>
#include <string_view>

#include "common/code_pages.h"
#include "common/shared_constants.h"
#include "common/trace.h"
#include "pki/der.h"
#include "pki/gost_params.h"
#include "signer/pkcs11/digest_pkcs11.h"
#include "signer/pkcs11/pkcs11_helper.h"
#include "signer/pkcs11/token_modules.h"
#include "signer/records/apdu_errors.h"
#include "signer/records/crypto_types.h"
#include "signer/records/provider_errors.h"

namespace {

// These 16 characters fill the whole model field of CK_TOKEN_INFO, which is padded and has no
// terminating zero.
constexpr std::string_view kGostModel = "JaCarta GOST 2.0";
constexpr size_t kChipDataSize = 32;
constexpr size_t kPinLimitByte = 12;
constexpr size_t kPinUsedByte = 13;
constexpr size_t kSerialOffset = 24;
constexpr int kUnknownTries = 16;
constexpr CK_FLAGS kUserPinLockedFlag = 0x40000;
constexpr CK_FLAGS kAdminPinLockedFlag = 0x400000;
constexpr CK_FLAGS kHasPinFlag = 0x8;

std::mutex helperMutex;
std::shared_ptr<const DynamicLibrary> helperLibraryInstance;

// The library is assigned only after it has loaded, so a failed load leaves the pointer null and
// the next token tries again.
void loadHelperLibrary() {
    std::lock_guard lock(helperMutex);
    if (!helperLibraryInstance) {
        const std::string modulePath = CryptoTokenEP2::pkcs11ModulePath();
        // "/opt/x/libm.so" gives the folder "/opt/x"; a bare file name gives an empty folder.
        const auto slash = modulePath.find_last_of('/');
        const std::string folder =
            slash == std::string::npos ? std::string() : modulePath.substr(0, slash);
        helperLibraryInstance = std::make_shared<const DynamicLibrary>("jckt2", folder);
    }
}

bool isGostModel(const CK_TOKEN_INFO& info) {
    return std::string_view(reinterpret_cast<const char*>(info.model), sizeof info.model)
               .substr(0, kGostModel.size()) == kGostModel;
}

}  // namespace

namespace jacarta2 {

ChipData parseChipData(const Bytes& answer) {
    if (answer.size() != kChipDataSize) {
        throw apdu::CardNotFormatted();
    }
    // The bytes are widened to int before the subtraction: a limit of 10 with 3 used gives 7. The
    // serial is the last 8 of the 32 bytes.
    return {answer[kPinLimitByte] - answer[kPinUsedByte],
            Bytes(answer.begin() + kSerialOffset, answer.end())};
}

}  // namespace jacarta2

CryptoTokenEP2::CryptoTokenEP2(const std::string& readerName)
    : Pkcs11Token(readerName, pkcs11ModulePath()) {
    TraceScope trace("CryptoTokenEP2::CryptoTokenEP2");
    loadHelperLibrary();
    const auto module = Pkcs11::instance(moduleName(), true);
    bool found = false;
    for (const CK_SLOT_ID slot : module->slotList(true)) {
        const CK_SLOT_INFO slotInfo = module->slotInfo(slot);
        // slotDescription is a padded field without a terminator, so its size has to be given. The
        // reader name may stand anywhere in it.
        const std::string description(reinterpret_cast<const char*>(slotInfo.slotDescription),
                                      sizeof slotInfo.slotDescription);
        if (description.find(readerName) == std::string::npos) {
            continue;
        }
        const CK_TOKEN_INFO info = module->tokenInfo(slot);
        // One reader can show several slots, so a matching name with another model only moves the
        // search on.
        if (!isGostModel(info)) {
            continue;
        }
        // The serial field without the blanks and control bytes at either end.
        setId(pkcs11::normalizedSerial(info.serialNumber, 0));
        setHasPin((info.flags & kHasPinFlag) != 0);
        setUserPinLocked((info.flags & kUserPinLockedFlag) != 0);
        setAdminPinLocked((info.flags & kAdminPinLockedFlag) != 0);
        found = true;
        break;
    }
    if (!found) {
        throw DeviceNotFound();
    }
    setDeviceInfo({std::string(cryptotype::kJaCarta2), std::string(chiptype::kJaCartaGost), 303});
}

CryptoTokenEP2::~CryptoTokenEP2() = default;

std::string CryptoTokenEP2::pkcs11ModulePath() {
    return pkcs11::jacarta2ModulePath();
}

CK_SLOT_ID CryptoTokenEP2::findGostSlot() {
    return pkcs11::findGostSlot(*Pkcs11::instance(pkcs11ModulePath(), true));
}

std::shared_ptr<const DynamicLibrary> CryptoTokenEP2::helperLibrary() {
    // The lock keeps this read of the pointer from racing with its assignment in
    // loadHelperLibrary.
    std::lock_guard lock(helperMutex);
    return helperLibraryInstance;
}

Bytes CryptoTokenEP2::getChipData() {
    TokenConnectionGuard connection(this);
    Bytes answer = executeCommand(apdu::Command(0x80, 0x38, 0x20, 0x00), false).data();
    // Called for its length check alone; callers receive the raw bytes and parse them again.
    jacarta2::parseChipData(answer);
    return answer;
}

int CryptoTokenEP2::pinTries() {
    try {
        return jacarta2::parseChipData(getChipData()).pinTries;
    } catch (const apdu::UnknownCommand&) {
        return kUnknownTries;
    }
}

Bytes CryptoTokenEP2::serialData() {
    return jacarta2::parseChipData(getChipData()).serial;
}

std::map<uint8_t, std::string> CryptoTokenEP2::paramSetMap() {
    return {{uint8_t{0x20}, std::string(oid::kGost3410_2001CryptoProAParamSet)}};
}

// No digest is taken: the result is the UTF-8 bytes of the PIN, so "ab" becomes 61 62 in hex.
Bytes CryptoTokenEP2::makePasswordHash(const std::u16string& password) {
    const std::string text = utils::utf16ToUtf8(password);
    return Bytes(text.begin(), text.end());
}

CK_MECHANISM_TYPE CryptoTokenEP2::signAlgorithm(const Algorithm& signatureAlgorithm) {
    if (isGost2012_256Algorithm(signatureAlgorithm)) {
        return CKM_GOSTR3410;
    }
    throw UnsupportedAlgorithm(signatureAlgorithm.name());
}

std::shared_ptr<DigestEngine> CryptoTokenEP2::digestEngine() {
    const auto module = Pkcs11::instance(pkcs11ModulePath(), true);
    // The slot is looked up by id for each new engine, not remembered from the constructor.
    return std::make_shared<DigestPkcs11>(pkcs11ModulePath(), module->findtSlot(id()));
}

bool CryptoTokenEP2::verifySign(const Bytes& data, const Bytes& signature, const Bytes& publicKey,
                                const Algorithm& signAlgorithm, const std::string& paramsOid,
                                bool isUMarv) {
    TraceScope trace("CryptoTokenEP2::verifySign");
    // Refusing here, before hashing, means an unsupported pair of algorithm and parameter set
    // costs no session.
    if (!crypto::isSignAlgorithmSupported(typeId(), {signAlgorithm, paramsOid})) {
        throw UnsupportedAlgorithm(signAlgorithm.name());
    }
    const Bytes hash = digest(data, findDigestAlgorithmBySignAlgorithm(signAlgorithm), false,
                              gost3411ParamsOid(isUMarv));
    // A session without login and a session key: a check needs no right on
    // the token and leaves nothing on it.
    pkcs11::Helper session(Pkcs11::instance(moduleName(), true), pkcs11Serial(),
                           pkcs11::LoginType::kNone, Bytes());
    pkcs11::Template additions;
    // CKA_TOKEN false makes the public key a session object that ends with the session;
    // CKA_PRIVATE false is what allows it to be created without login.
    additions.addBool(CKA_TOKEN, false)
        .addBool(CKA_PRIVATE, false)
        .addBytes(CKA_GOSTR3411_PARAMS, der::encodeOid(digestParamsOid(signAlgorithm)));
    return session.verifySign(hash, signature, publicKey, paramsOid, additions);
}

CK_OBJECT_HANDLE CryptoTokenEP2::createSessionKey(CK_OBJECT_HANDLE, GostKeyTransport&, const Bytes&,
                                                  const Algorithm&, const std::string&, bool) {
    throw FunctionNotImplemented();
}

Bytes CryptoTokenEP2::encrypt(CK_OBJECT_HANDLE, const Bytes&, Bytes&, const Algorithm&) {
    throw FunctionNotImplemented();
}

Bytes CryptoTokenEP2::decrypt(CK_OBJECT_HANDLE, const Bytes&, const Bytes&, const Algorithm&) {
    throw FunctionNotImplemented();
}
