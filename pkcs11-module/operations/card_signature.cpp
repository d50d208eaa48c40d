/*
 * Signs through the card's applet, either a ready hash or data whose form is checked first.
 * signWithCardKey parses the data, takes complete signed attributes as they are, and lets a key
 * request through only if its key kind and public key match the card key. It then hashes the same
 * bytes and hands the hash to signHashWithCardKey, which converts byte order and half order
 * between the PKCS#11 form and the card's. signLock is held from the parsing on and released
 * before the card is asked to sign.
 */
#include "pkcs11-module/operations/card_signature.h"

#include <algorithm>
#include <cstring>

#include "pkcs11-module/card/kamvo_applet.h"
#include "pkcs11-module/core/digest_service.h"
#include "pkcs11-module/core/status_table.h"
#include "pkcs11-module/kamvo_pkcs11.h"
#include "pkcs11-module/objects/module_state.h"
#include "pkcs11-module/objects/operation_contexts.h"
#include "pkcs11-module/operations/der_stream_reader.h"

namespace kamvo {
namespace {

// The numbers have to agree with those requestKeyKind returns, since checkRequestKey compares the
// two directly. A mechanism outside these three gives 0.
uint32_t requestKind(CK_MECHANISM_TYPE hashMechanism) {
    return hashMechanism == CKM_GOSTR3411          ? 1
           : hashMechanism == CKM_GOSTR3411_12_256 ? 2
           : hashMechanism == CKM_GOSTR3411_12_512 ? 3
                                                   : 0;
}

// The key kind is compared first, so a request of the wrong kind is refused without reading the
// key from the card.
Status checkRequestKey(Token* token, uint32_t keyNumber, const ElementMatcher* matcher,
                       CK_MECHANISM_TYPE hashMechanism) {
    if (requestKeyKind(matcher) != requestKind(hashMechanism)) {
        return kSwWrongKeyKind;
    }
    Bytes cardKey;
    if (token->applet().readPublicKey(keyNumber, &cardKey) != kStatusOk) {
        return kAppletKeyAbsent;
    }
    uint32_t requestLength = 0;
    const uint8_t* requestKey = requestPublicKey(matcher, &requestLength);
    // The lengths must be equal before memcmp runs, because it reads requestLength bytes from both
    // keys.
    if (requestKey == nullptr || requestLength != cardKey.size() ||
        std::memcmp(requestKey, cardKey.data(), requestLength) != 0) {
        return kSwNotThisKey;
    }
    return kStatusOk;
}

}  // namespace

Status signHashWithCardKey(Token* token, uint32_t keyNumber, std::span<const uint8_t> hash,
                           uint32_t expectedLength, uint8_t* signature) {
    // The size limit keeps the reversal inside the fixed buffer below; a hash of exactly
    // kCardAnswerCapacity bytes still fits.
    if (token == nullptr || hash.data() == nullptr || hash.size() > kCardAnswerCapacity) {
        return kModuleMissing;
    }
    // The card takes the hash as a big-endian number, in one command.
    uint8_t reversed[kCardAnswerCapacity];
    std::reverse_copy(hash.begin(), hash.end(), reversed);
    Bytes answer;
    const Status status =
        token->applet().sign(keyNumber, std::span(reversed, hash.size()), &answer);
    if (status != kStatusOk) {
        return status;
    }
    // Only an answer of the key's signature size is copied: the caller's
    // buffer was checked against that size.
    if (answer.size() != expectedLength) {
        return kCkr<CKR_DEVICE_ERROR>;
    }
    // The halves change places: of a 64-byte answer, bytes 32 to 63 are written first and bytes 0
    // to 31 after them.
    const size_t half = answer.size() / 2;
    std::memcpy(signature, answer.data() + half, half);
    std::memcpy(signature + half, answer.data(), half);
    return kStatusOk;
}

Status signWithCardKey(Token* token, uint32_t keyNumber, CK_MECHANISM_TYPE hashMechanism,
                       std::span<const uint8_t> data, uint32_t expectedLength, uint8_t* signature) {
    // Released before the card signs: only the parsing and hashing need it.
    ModuleMutexLock lock(moduleState().signLock);
    DerStreamReader reader;
    derReaderInit(&reader);
    if (derReaderFeed(&reader, data) != 0) {
        return kCardSignatureArguments;
    }
    // Signed attributes skip the key comparison. Data that completes neither matcher is refused
    // here, before anything is hashed.
    if (!signedAttributesComplete(&reader.signedAttributesMatcher)) {
        if (!requestKeyComplete(&reader.requestKeyMatcher)) {
            return kSwWrongData;
        }
        const Status checked =
            checkRequestKey(token, keyNumber, &reader.requestKeyMatcher, hashMechanism);
        if (checked != kStatusOk) {
            return checked;
        }
    }
    auto digest = digestOperationNew();
    if (digest == nullptr || digest->digest == nullptr) {
        return kCardSignNoMemory;
    }
    if (digestOperationInit(digest.get(), hashMechanism, nullptr, 0) != kStatusOk) {
        return kCardSignHashUnbound;
    }
    uint8_t hash[kDigestMaxSize];
    uint32_t hashLength = 0;
    if (digest->digest->update(data) != kStatusOk ||
        digest->digest->final(hash, &hashLength) != kStatusOk) {
        return kModuleMissing;
    }
    lock.release();
    return signHashWithCardKey(token, keyNumber, std::span(hash, hashLength), expectedLength,
                               signature);
}

}  // namespace kamvo
