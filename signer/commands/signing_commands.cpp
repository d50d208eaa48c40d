// The signing, digest and random-bytes commands.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/basic_exception.h"
#include "common/command_params.h"
#include "common/message_catalog.h"
#include "common/random.h"
#include "common/shared_codes.h"
#include "common/shared_constants.h"
#include "pki/algorithm.h"
#include "pki/der.h"
#include "pki/gost_params.h"
#include "pki/public_key.h"
#include "signer/commands/crypto_command_handlers.h"
#include "signer/commands/crypto_provider_command.h"
#include "signer/commands/signing_request_json.h"
#include "signer/keystore/digest_engine.h"
#include "signer/keystore/digest_std.h"
#include "signer/provider/crypto_provider.h"
#include "signer/records/crypto_types.h"
#include "signer/records/lane_slices.h"
#include "signer/records/provider_errors.h"
#include "signer/records/request_site.h"

namespace {

namespace param {
constexpr const char* kGroupDataForSign = "groupDataForSign";
constexpr const char* kRsaHashAlgorithms = "rsaHashAlgorithms";
constexpr const char* kAlgorithmOid = "algorithmOid";
constexpr const char* kCryptoType = "cryptoType";
constexpr const char* kParamSet = "paramSet";
constexpr const char* kData = "data";
constexpr const char* kCountBytes = "countBytes";
constexpr const char* kSignature = "signature";
constexpr const char* kSpki = "spki";
constexpr const char* kDigest = "digest";
constexpr const char* kAttributes = "attributes";
}  // namespace param

constexpr int32_t kMaxRandomBytes = 255;

void rawSign(CryptoProviderCommand& command) {
    const std::string format = command.formatParam();
    const auto& params = command.params();
    const std::vector<Bytes> data =
        getBytesListParam(params.value(param::kGroupDataForSign, nlohmann::json()), format);
    std::vector<Algorithm> rsaDigests;
    if (const auto found = params.find(param::kRsaHashAlgorithms); found != params.end()) {
        for (const auto& oid : *found) {
            rsaDigests.push_back(findDigestAlgorithmByOid(oid.get<std::string>()));
        }
    }
    const std::vector<Bytes> signatures =
        command.provider().rawSign(data, command.isUMarv(), rsaDigests);
    noteUserActed();
    command.setResult(encodeBytesList(signatures, format));
}

void cmsSign(CryptoProviderCommand& command) {
    const std::string format = command.formatParam();
    const LentDataForSign request(command.mutableParams(), format, command.isUMarv());
    const auto signOne = [&] { command.sign(request.jobs(), format, false); };
    if (command.needsDeviceConfirmation(command.keyIdFromParams(true), true)) {
        runWithConfirmation(signOne, ConfirmationKind::kOperation);
    } else {
        signOne();
    }
}

void groupSign(CryptoProviderCommand& command) {
    command.groupSign();
}

// The digest the page asks for: its algorithm (the current key's when not
// named), the engine that hashes it, and the GOST R 34.11-94 parameter set.
struct DigestChoice {
    Algorithm algorithm;
    std::string cryptoType;
    std::string paramSet;
};

DigestChoice chooseDigest(CryptoProviderCommand& command) {
    const auto& params = command.params();
    std::string oid = params.value(param::kAlgorithmOid, std::string());
    if (oid.empty()) {
        oid = command.provider().getKeyInfo().digestAlgorithmOid;
    }
    DigestChoice choice;
    choice.algorithm = findDigestAlgorithmByOid(oid);
    const std::string_view defaultType =
        isGost2001Family(choice.algorithm) ? cryptotype::kStd : cryptotype::kKamvo;
    choice.cryptoType = params.value(param::kCryptoType, std::string(defaultType));
    choice.paramSet = params.value(param::kParamSet, gost3411ParamsOid(command.isUMarv()));
    return choice;
}

std::shared_ptr<DigestEngine> sessionDigest(CryptoProviderCommand& command) {
    std::shared_ptr<DigestEngine> engine = command.provider().currentDigestEngine();
    if (!engine) {
        throw DigestContextNotInitialized();
    }
    return engine;
}

// Without a started digest the page gets the engine's own status, not the
// generic one its class would map to.
template <typename Step>
void digestStep(CryptoProviderCommand& command, Step step) {
    try {
        step();
    } catch (const DigestContextNotInitialized& error) {
        command.setError(BasicException(369, error.what()));
    }
}

void digestInit(CryptoProviderCommand& command) {
    const DigestChoice choice = chooseDigest(command);
    command.provider().setDigestEngine(choice.cryptoType);
    command.provider().currentDigestEngine()->init(choice.algorithm, choice.paramSet);
    command.setResult(nlohmann::json::object());
}

// An engine that hashes in memory holds no card or store: its work may let
// others take the lane between slices.
bool hashesInMemory(const DigestEngine& engine) {
    return dynamic_cast<const DigestStd*>(&engine) != nullptr;
}

void digestUpdate(CryptoProviderCommand& command) {
    const Bytes data = getBytesParam(command.params(), param::kData, command.formatParam(), false);
    digestStep(command, [&] {
        const std::shared_ptr<DigestEngine> engine = sessionDigest(command);
        std::optional<SliceBreaks> breaks;
        if (hashesInMemory(*engine)) {
            breaks.emplace();
        }
        engine->update(data);
        command.setResult(nlohmann::json::object());
    });
}

void digestFinal(CryptoProviderCommand& command) {
    digestStep(command, [&] {
        const Bytes digest = sessionDigest(command)->doFinal(command.isUMarv());
        command.setResult(encodeBytes(digest, command.formatParam()));
    });
}

void digest(CryptoProviderCommand& command) {
    const std::string format = command.formatParam();
    const Bytes data = getBytesParam(command.params(), param::kData, format, true);
    const DigestChoice choice = chooseDigest(command);
    const std::shared_ptr<DigestEngine> engine = getDigestEngine(choice.cryptoType);
    std::optional<SliceBreaks> breaks;
    if (hashesInMemory(*engine)) {
        breaks.emplace();
    }
    const Bytes value = engine->digest(data, choice.algorithm, command.isUMarv(), choice.paramSet);
    command.setResult(encodeBytes(value, format));
}

void randomGet(CryptoProviderCommand& command) {
    const auto& params = command.params();
    const int32_t count =
        params.contains(param::kCountBytes) ? getIntParam(params, param::kCountBytes) : 0;
    if (count < 1 || count > kMaxRandomBytes) {
        throw InvalidParam();
    }
    const Bytes bytes = qs::getRandom(static_cast<size_t>(count));
    if (bytes.size() != static_cast<size_t>(count)) {
        command.setError(BasicException(status::kRandom, libraryMessages.text("QS-006002")));
        return;
    }
    command.setResult(encodeBytes(bytes, command.formatParam()));
}

// A raw signature is any byte string, so the test never fails: what does not
// read as a SignedData is a raw signature.
bool isCmsSignedData(const Bytes& signature) {
    if (signature.empty() || signature.front() != der::kSequence) {
        return false;
    }
    try {
        const der::ElementList elements = der::decodeSequence(signature);
        return !elements.empty() && !elements.front().empty() &&
               elements.front().front() == der::kObjectIdentifier &&
               der::decodeOid(elements.front()) == oid::kCmsSignedData;
    } catch (const std::exception&) {
        return false;
    }
}

void signVerify(CryptoProviderCommand& command) {
    const std::string format = command.formatParam();
    const auto& params = command.params();
    const std::string cryptoType = params.value(param::kCryptoType, std::string());
    const Bytes signature = decodeBytes(params.value(param::kSignature, std::string()), format);
    if (signature.empty() || cryptoType.empty()) {
        throw EmptyData();
    }
    const Bytes data = decodeBytes(params.value(param::kData, std::string()), format);
    const PublicKeyInfo spki(decodeBytes(params.value(param::kSpki, std::string()), format));
    const bool isUMarv = command.isUMarv();
    const PublicKey key = isUMarv ? spki.key.reverseGostKey() : spki.key;
    ICryptoProvider& provider = command.provider();
    bool valid = false;
    if (isCmsSignedData(signature)) {
        valid = data.empty() ? provider.verifyAttachedSign(signature, cryptoType, isUMarv, key,
                                                           spki.paramsOid)
                             : provider.verifyDetachedSign(data, signature, cryptoType, isUMarv,
                                                           key, spki.paramsOid);
    } else {
        valid = provider.verifyRawSign(data, signature, key, spki.algorithm.oid(), spki.paramsOid,
                                       cryptoType, isUMarv);
    }
    command.setResult(valid);
}

// The qzm device's confirmation of a document whose digest the page made.
void zembraConfirm(CryptoProviderCommand& command) {
    const std::string format = command.formatParam();
    const auto& params = command.params();
    const Bytes digest = decodeBytes(params.value(param::kDigest, std::string()), format);
    std::vector<SignedAttribute> attributes;
    if (const auto found = params.find(param::kAttributes); found != params.end()) {
        attributes = signedAttributesFromJson(*found);
    }
    command.setResult(encodeBytes(command.provider().confirm(digest, attributes), format));
}

}  // namespace

void addSigningCommands(CryptoCommandHandlers& handlers) {
    handlers[command_id::kRawSign] = rawSign;
    handlers[command_id::kSign] = cmsSign;
    handlers[command_id::kGroupSign] = groupSign;
    handlers[command_id::kDigestInit] = digestInit;
    handlers[command_id::kDigestUpdate] = digestUpdate;
    handlers[command_id::kDigestFinal] = digestFinal;
    handlers[command_id::kDigest] = digest;
    handlers[command_id::kRandomGet] = randomGet;
    handlers[command_id::kZembraConfirm] = zembraConfirm;
    handlers[command_id::kSignVerify] = signVerify;
}
