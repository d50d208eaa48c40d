// Key pairs made on the card and the card's random bytes.

#include <cstring>
#include <memory>

#include "pkcs11-module/card_objects.h"
#include "pkcs11-module/entry_guard.h"
#include "pkcs11-module/mechanism_handling.h"
#include "pkcs11-module/module_state.h"
#include "pkcs11-module/module_status.h"
#include "pkcs11-module/objects.h"
#include "pkcs11-module/sessions.h"
#include "pkcs11-module/token_objects.h"

using namespace kamvo;

namespace {

using ObjectPtr = std::unique_ptr<ObjectRecord, void (*)(ObjectRecord*)>;

// The largest piece asked of the card in one cardGetChallenge call; longer requests are split into
// pieces of this size.
constexpr uint32_t kChallengePiece = 256;

// Result of looking for a parameter set in one template. A null value with CKR_OK means that the
// template names no set, which is allowed. The value is borrowed from the object, not owned, so
// the object has to outlive it.
struct ParameterChoice {
    const AttributeValue* value = nullptr;
    CK_RV rv = CKR_OK;
};

// The one parameter-set attribute of an object: the vendor one,
// CKA_GOSTR3410_PARAMS or CKA_EC_PARAMS; more than one is inconsistent.
ParameterChoice parameterSetOf(const ObjectRecord* object) {
    ParameterChoice choice;
    // The order of the indexes does not affect the outcome: a second attribute is an error even
    // when its bytes equal the first. On that error value still points at the first one found, so
    // callers must look at rv before they use value.
    for (const uint32_t index : {kIndexGost512Params, kIndexGostR3410Params, kIndexEcParams}) {
        if (const AttributeValue* value = objectAttribute(object, index)) {
            if (choice.value != nullptr) {
                choice.rv = CKR_KEY_TYPE_INCONSISTENT;
                return choice;
            }
            choice.value = value;
        }
    }
    return choice;
}

// Both pointers must be non-null. The bytes are compared as whole values, so a difference in
// length is a difference too.
bool sameValue(const AttributeValue* a, const AttributeValue* b) {
    return a->hasValue == b->hasValue && a->bytes == b->bytes;
}

}  // namespace

extern "C" {

CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen) {
    return guardEntry([&]() -> CK_RV {
        if (checkModuleInitialized() != CKR_OK) {
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        }
        CK_SLOT_ID slotId = 0;
        // The order of these checks decides which error a caller sees: a bad session handle is
        // reported before a null buffer.
        if (!findSessionSlot(hSession, &slotId)) {
            return CKR_SESSION_HANDLE_INVALID;
        }
        if (findSlot(slotId) == nullptr) {
            return CKR_SLOT_ID_INVALID;
        }
        // A null buffer is refused even when the length asked for is zero.
        if (pRandomData == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        SessionGuard guard(hSession);
        if (guard.status() != CKR_OK) {
            return guard.status();
        }
        // The token is taken through the guard, after the session has been entered. A slot can
        // exist with no token in it, hence the test.
        TokenRecord* token = guard.slot()->token;
        if (token == nullptr) {
            return CKR_TOKEN_NOT_PRESENT;
        }
        ModuleStatus status = kStatusOk;
        // For 600 bytes the card is asked for 256, 256 and 88. A length of zero makes no card call
        // and ends in CKR_OK. The first piece that fails ends the loop, and the pieces before it
        // stay in the caller's buffer.
        for (CK_ULONG done = 0; done < ulRandomLen && status == kStatusOk;) {
            const auto piece = static_cast<uint32_t>(
                ulRandomLen - done < kChallengePiece ? ulRandomLen - done : kChallengePiece);
            status = cardGetChallenge(&token->channel, pRandomData + done, piece);
            done += piece;
        }
        // The guard is left before the card's status is reported, and an error from leaving takes
        // precedence over that status.
        const CK_RV left = guard.leave();
        if (left != CKR_OK) {
            return left;
        }
        return status == kStatusOk ? CKR_OK : mapCardErrorToCkr(status, 0);
    });
}

CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                        CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                        CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                        CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey) {
    return guardEntry([&]() -> CK_RV {
        if (checkModuleInitialized() != CKR_OK) {
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        }
        CK_SLOT_ID slotId = 0;
        if (!findSessionSlot(hSession, &slotId)) {
            return CKR_SESSION_HANDLE_INVALID;
        }
        SlotRecord* found = findSlot(slotId);
        if (found == nullptr) {
            return CKR_SLOT_ID_INVALID;
        }
        // Both templates must be given, even when their attribute counts are zero.
        if (pMechanism == nullptr || pPublicKeyTemplate == nullptr ||
            pPrivateKeyTemplate == nullptr || phPublicKey == nullptr || phPrivateKey == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        if (mechanismSupports(pMechanism->mechanism, CKF_GENERATE_KEY_PAIR) != CKR_OK) {
            return CKR_MECHANISM_INVALID;
        }
        // An early answer for an empty slot, before the session is entered. The token is read
        // again under the guard, and that second pointer is the one used.
        if (found->token == nullptr) {
            return CKR_TOKEN_NOT_PRESENT;
        }
        SessionGuard guard(hSession);
        if (guard.status() != CKR_OK) {
            return guard.status();
        }
        SessionRecord* session = guard.session();
        SlotRecord* slot = guard.slot();
        TokenRecord* token = slot->token;
        if (token == nullptr) {
            return CKR_TOKEN_NOT_PRESENT;
        }
        // A key pair is a pair of token objects: read-write sessions only.
        if (!session->readWrite) {
            return CKR_SESSION_READ_ONLY;
        }
        // The smart pointers own both objects until storeNewObject takes them, so each early
        // return before that frees them through objectFree.
        ObjectPtr privateKey(objectNew(), objectFree);
        ObjectPtr publicKey(objectNew(), objectFree);
        if (!privateKey || !publicKey) {
            return CKR_HOST_MEMORY;
        }
        // The classes are set before the templates are loaded, so a template may leave CKA_CLASS
        // out. Reading them back afterwards catches a template that names another class.
        objectSetUlong(privateKey.get(), kIndexClass, CKO_PRIVATE_KEY);
        objectSetUlong(publicKey.get(), kIndexClass, CKO_PUBLIC_KEY);
        CK_RV rv =
            objectLoadTemplate(privateKey.get(), pPrivateKeyTemplate, ulPrivateKeyAttributeCount);
        if (rv == CKR_OK) {
            rv = objectLoadTemplate(publicKey.get(), pPublicKeyTemplate, ulPublicKeyAttributeCount);
        }
        if (rv != CKR_OK) {
            return mapCardErrorToCkr(static_cast<uint32_t>(rv), 0);
        }
        CK_ULONG privateClass = 0;
        CK_ULONG publicClass = 0;
        if (objectReadUlong(privateKey.get(), kIndexClass, &privateClass) != CKR_OK ||
            objectReadUlong(publicKey.get(), kIndexClass, &publicClass) != CKR_OK ||
            privateClass != CKO_PRIVATE_KEY || publicClass != CKO_PUBLIC_KEY) {
            return CKR_TEMPLATE_INCONSISTENT;
        }
        // The key must be able to sign or to derive; a template that leaves both off is refused
        // before the card does any work.
        const bool sign = objectFlag(privateKey.get(), kIndexSign, true);
        const bool derive = objectFlag(privateKey.get(), kIndexDerive, true);
        if (!sign && !derive) {
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        // One privacy flag serves the whole pair. It is read from the public key object, written
        // to the private one and passed to the card, so the two objects cannot disagree.
        const bool isPrivate = objectFlag(publicKey.get(), kIndexPrivate, true);
        objectSetBool(privateKey.get(), kIndexPrivate, isPrivate);
        const CK_MECHANISM_TYPE mechanism = pMechanism->mechanism;
        // The catalogue check above asks only for the key pair flag; the choice of algorithm below
        // knows just these two mechanisms, so anything else stops here.
        if (mechanism != CKM_GOSTR3410_KEY_PAIR_GEN &&
            mechanism != CKM_GOSTR3410_512_KEY_PAIR_GEN) {
            return CKR_MECHANISM_INVALID;
        }
        // The private template names the set; applications that follow
        // PKCS#11 put it into the public one.
        const ParameterChoice fromPrivate = parameterSetOf(privateKey.get());
        const ParameterChoice fromPublic = parameterSetOf(publicKey.get());
        if (fromPrivate.rv != CKR_OK || fromPublic.rv != CKR_OK) {
            return CKR_KEY_TYPE_INCONSISTENT;
        }
        // Naming the set in both templates is fine as long as the values are equal; after this
        // test it no longer matters which one is chosen.
        if (fromPrivate.value != nullptr && fromPublic.value != nullptr &&
            !sameValue(fromPrivate.value, fromPublic.value)) {
            return CKR_TEMPLATE_INCONSISTENT;
        }
        const AttributeValue* chosen =
            fromPrivate.value != nullptr ? fromPrivate.value : fromPublic.value;
        const bool wants512 = mechanism == CKM_GOSTR3410_512_KEY_PAIR_GEN;
        // The card algorithm used when neither template names a set: 9 is the tc26 512-bit set A,
        // and 0 stands for the CryptoPro set B.
        int algorithm = wants512 ? 9 : 0;
        if (chosen != nullptr) {
            algorithm = paramSetToCardKeyAlgorithm(chosen->bytes.data(), chosen->bytes.size());
            if (algorithm < 0) {
                return CKR_DOMAIN_PARAMS_INVALID;
            }
            // Algorithm bytes from 9 up are the 512-bit sets, those below are 256-bit. The tc26
            // 512-bit set A gives 9, so asking for it with CKM_GOSTR3410_KEY_PAIR_GEN is refused
            // here.
            if ((algorithm >= 9) != wants512) {
                return CKR_KEY_TYPE_INCONSISTENT;
            }
        }
        // The login is tested last, so a faulty template is reported even to a session that is not
        // logged in. Nothing on the card has been changed up to this point.
        if (session->loginState != kLoginUser) {
            return CKR_USER_NOT_LOGGED_IN;
        }
        uint32_t number = 0;
        ModuleStatus status =
            cardGenerateKeyPair(&token->channel, &token->applet, &number, isPrivate, sign, derive,
                                static_cast<uint8_t>(algorithm));
        // tokenReadPublicKey is not told the size of this buffer, so it must hold the largest
        // point. X and Y of a 512-bit key take 128 bytes.
        uint8_t point[256];
        uint32_t pointLength = 0;
        if (status == kStatusOk) {
            // The key was made on the card, so its public half has to be read back by number
            // before the public object can be filled.
            status = tokenReadPublicKey(&token->channel, number, point, &pointLength);
        }
        if (status != kStatusOk) {
            return mapCardErrorToCkr(status, 0);
        }
        // The set the key was made on is the one its objects show.
        if (chosen == nullptr || fromPrivate.value == nullptr) {
            const uint8_t* oid = nullptr;
            CK_ULONG oidLength = 0;
            bool is512 = false;
            // The result needs no check: the algorithm is 0, 9 or a value from
            // paramSetToCardKeyAlgorithm, and the table has a row for each of them. With no set
            // named, 0 yields the OID of CryptoPro set B.
            cardKeyAlgorithmToParamSet(static_cast<uint32_t>(algorithm), &oid, &oidLength, &is512);
            objectSetAttribute(privateKey.get(),
                               is512 ? kIndexGost512Params : kIndexGostR3410Params, oid, oidLength);
            // A public template that named the set keeps its own attribute.
            if (fromPublic.value == nullptr) {
                objectSetAttribute(publicKey.get(),
                                   is512 ? kIndexGost512Params : kIndexGostR3410Params, oid,
                                   oidLength);
            }
        }
        rv = setPrivateKeyAttributes(privateKey.get(), number, static_cast<uint32_t>(algorithm),
                                     sign, derive, isPrivate);
        if (rv == CKR_OK) {
            rv = setPublicKeyAttributes(publicKey.get(), number, static_cast<uint32_t>(algorithm),
                                        point, pointLength, true, isPrivate);
        }
        if (rv != CKR_OK) {
            return rv;
        }
        // Both objects carry the same card key number and differ only in the range bits, which is
        // what ties the halves of the pair together.
        const uint32_t privateHandleValue = static_cast<uint32_t>(kPrivateKeyRange | number);
        const uint32_t publicHandleValue = static_cast<uint32_t>(kPublicKeyRange | number);
        objectSetAttribute(privateKey.get(), kIndexObjectId, &privateHandleValue,
                           sizeof privateHandleValue);
        objectSetAttribute(publicKey.get(), kIndexObjectId, &publicHandleValue,
                           sizeof publicHandleValue);
        CK_OBJECT_HANDLE privateHandle = 0;
        // release gives the object up before the outcome is known, so from here on storeNewObject
        // answers for it, on failure too.
        rv = storeNewObject(session, slot, privateKey.release(), &privateHandle);
        if (rv != CKR_OK) {
            return mapCardErrorToCkr(static_cast<uint32_t>(rv), 0);
        }
        // The caller's two handles are written only once both objects are stored; an error before
        // that leaves them untouched.
        CK_OBJECT_HANDLE publicHandle = 0;
        rv = storeNewObject(session, slot, publicKey.release(), &publicHandle);
        if (rv != CKR_OK) {
            return mapCardErrorToCkr(static_cast<uint32_t>(rv), 0);
        }
        *phPrivateKey = privateHandle;
        *phPublicKey = publicHandle;
        return guard.leave();
    });
}

}  // extern "C"
