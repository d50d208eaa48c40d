// The x509 commands: certificates wherever they live on the machine, without
// the page selecting a key store first. The frame puts the session's store
// and key back after each of them.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/basic_exception.h"
#include "common/command_params.h"
#include "common/random.h"
#include "common/settings_store.h"
#include "common/shared_codes.h"
#include "common/shared_constants.h"
#include "signer/commands/certificate_json.h"
#include "signer/commands/crypto_command_handlers.h"
#include "signer/commands/crypto_provider_command.h"
#include "signer/commands/secret_callbacks.h"
#include "signer/commands/signing_request_json.h"
#include "signer/provider/crypto_provider.h"
#include "signer/records/crypto_types.h"
#include "signer/records/key_descriptions.h"
#include "signer/records/provider_errors.h"
#include "signer/ui/prompt_flows.h"
#include "signer/ui/sealed_path.h"

namespace {

using nlohmann::json;

namespace param {
constexpr const char* kCryptoType = "cryptoType";
constexpr const char* kChallenge = "challenge";
constexpr const char* kFormat = "format";
// Lists of byte strings go through byteList, so a request without the key reads as an empty list.
constexpr const char* kCertificates = "x509List";
constexpr const char* kDataForEncrypt = "dataForEncrypt";
constexpr const char* kDataForDecrypt = "dataForDecrypt";
constexpr const char* kAlgorithm = "encryptAlgorithmOid";
}  // namespace param

// Stands in for a missing format in encrypt and decrypt, where one format governs the incoming
// lists and the encoded result alike.
constexpr const char* kEnvelopeFormat = "base64UrlSafe";

// How the challenge is read when the request names no format: the text 0102 becomes the bytes 01
// 02.
constexpr const char* kDefaultFormat = "hex";
constexpr size_t kChallengeSuffixSize = 16;
constexpr int32_t kUserCertificates = 1;

// The store kinds the listing walks, in this order, and whether a kind holds
// stores of a crypto type.
const std::vector<int32_t> kListedKinds{keystore_kind::kToken,  keystore_kind::kCryptoPro,
                                        keystore_kind::kZembra, keystore_kind::kSignalCom,
                                        keystore_kind::kVipNet, keystore_kind::kSystemCsp};

// Lets a filtered listing skip kinds that cannot match, before their stores are even enumerated.
// The token kind holds several types, so the filter rutoken_2 lets the whole kind through and
// storeCertificates still compares the type of each token. A kind without a case here drops out of
// filtered listings, so one added to kListedKinds needs a case as well.
bool kindHoldsCryptoType(int32_t kind, std::string_view cryptoType) {
    switch (kind) {
        case keystore_kind::kToken:
            return crypto::isHardwareKeyStoreType(cryptoType);
        case keystore_kind::kCryptoPro:
            return cryptoType == cryptotype::kCryptoPro;
        case keystore_kind::kZembra:
            return cryptoType == cryptotype::kZembra;
        case keystore_kind::kSignalCom:
            return cryptoType == cryptotype::kSignalCom;
        case keystore_kind::kVipNet:
            return cryptoType == cryptotype::kViPNet;
        case keystore_kind::kSystemCsp:
            return cryptoType == cryptotype::kMicrosoft;
        default:
            return false;
    }
}

// Gives the store its PIN; false when the user cancels or the store refuses.
bool logIn(ICryptoProvider& provider, const KeyStoreInfo& store) {
    try {
        // The PIN goes through the provider with no store named, so the store described here must
        // already be the selected one.
        promptPin(promptCaption(store), setPinCallback(provider));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// One store's user certificates; nothing when any step fails, so that one
// broken store does not hide the others.
std::optional<KeyStoreCertificates> storeCertificates(ICryptoProvider& provider, int32_t kind,
                                                      const std::string& id,
                                                      const std::string& filter) {
    try {
        // The calls below work on the provider's current store, so selecting comes first. Nothing
        // here restores the previous selection on return.
        provider.selectKeyStore(kind, id, false);
        KeyStoreCertificates entry;
        entry.store = provider.getKeyStoreInfo();
        // Compared before the login, so that a store of another type never makes the user type a
        // PIN. With the filter rutoken_2 a jacarta token stops here.
        if (!filter.empty() && entry.store.cryptoType != filter) {
            return std::nullopt;
        }
        if (entry.store.loginRequired && !logIn(provider, entry.store)) {
            // A store without a successful login is left out as a whole rather than listed with no
            // certificates.
            return std::nullopt;
        }
        entry.certificates = provider.certificateList(kUserCertificates);
        return entry;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Keeps the order of kListedKinds and, within a kind, the order keyStoreList gives. An empty
// filter walks every listed kind; a filter that matches no kind gives an empty result, not an
// error.
std::vector<KeyStoreCertificates> x509Certificates(ICryptoProvider& provider,
                                                   const std::string& filter) {
    std::vector<KeyStoreCertificates> found;
    for (const int32_t kind : kListedKinds) {
        if (!filter.empty() && !kindHoldsCryptoType(kind, filter)) {
            continue;
        }
        std::vector<std::string> ids;
        // A kind whose enumeration throws counts as having no stores, and the walk goes on with
        // the next kind.
        try {
            ids = provider.keyStoreList(kind);
        } catch (const std::exception&) {
            continue;
        }
        for (const std::string& id : ids) {
            if (auto entry = storeCertificates(provider, kind, id, filter)) {
                found.push_back(std::move(*entry));
            }
        }
    }
    return found;
}

void list(CryptoProviderCommand& command) {
    const std::string format = command.formatParam();
    const std::string filter = command.params().value(param::kCryptoType, std::string());
    // Starts as an array so that a machine without matching stores answers an empty list instead
    // of null.
    json entries = json::array();
    for (const KeyStoreCertificates& entry : x509Certificates(command.provider(), filter)) {
        json item;
        keyStoreCertificatesToJson(item, entry, format, command.audience());
        entries.push_back(std::move(item));
    }
    command.setResult(std::move(entries));
}

void sign(CryptoProviderCommand& command) {
    // The store has to be current before groupSign uses it; when the selection answers false,
    // nothing is signed.
    if (command.selectStoreForX509()) {
        command.groupSign();
    }
}

// Signs a single item, the challenge with random bytes after it, using the certificate and store
// the request names. The parameters are read only once the store is selected, so a store error is
// reported ahead of a challenge error.
void authenticate(CryptoProviderCommand& command) {
    if (!command.selectStoreForX509()) {
        return;
    }
    const std::string format = command.formatParam();
    Bytes challenge = getBytesParam(command.params(), param::kChallenge, kDefaultFormat, false);
    // The random tail makes every answer to the same challenge different.
    const Bytes suffix = qs::getRandom(kChallengeSuffixSize);
    // The challenge stays an unchanged prefix: 2 bytes of challenge give 18 bytes to sign, the
    // last 16 of them random.
    challenge.insert(challenge.end(), suffix.begin(), suffix.end());

    DataForSign request;
    request.data = std::move(challenge);
    // The signed content travels inside the signature; without it the receiver could not know the
    // random tail and so could not verify.
    request.attached = true;
    request.computeDigest = true;
    // The user certificate, the signing time and the signing certificate attribute go together:
    // all present in the standard mode, all absent for uMarv.
    request.addUserCertificate = !command.isUMarv();
    request.signedAttributes.addSigningTime = !command.isUMarv();
    request.signedAttributes.addSigningCertificateV2 = !command.isUMarv();
    request.rsaHashAlgorithm = rsaHashAlgorithmFromJson(command.params());
    const std::vector<DataForSign> requests{std::move(request)};

    // Captures requests and format by reference, so it must run before this function returns.
    const auto signOne = [&] { command.sign(requests, format, false); };
    // Both branches sign once; the confirmation only wraps the same call.
    if (command.needsDeviceConfirmation(command.keyIdFromParams(false), true)) {
        runWithConfirmation(signOne, ConfirmationKind::kOperation);
    } else {
        signOne();
    }
}

std::string envelopeFormat(const CryptoProviderCommand& command) {
    return command.params().value(param::kFormat, std::string(kEnvelopeFormat));
}

// A missing key gives an empty list and no error here; encrypt and decrypt turn that into
// EmptyData, the same as for a list sent empty.
std::vector<Bytes> byteList(const CryptoProviderCommand& command, const char* key,
                            const std::string& format) {
    const auto found = command.params().find(key);
    return found == command.params().end() ? std::vector<Bytes>()
                                           : getBytesListParam(*found, format);
}

// A crypto type that names nothing, or nothing to work on, is empty data.
std::string requiredCryptoType(const CryptoProviderCommand& command) {
    std::string cryptoType = command.params().value(param::kCryptoType, std::string());
    if (cryptoType.empty()) {
        throw EmptyData();
    }
    return cryptoType;
}

void encrypt(CryptoProviderCommand& command) {
    const std::string format = envelopeFormat(command);
    const std::vector<Bytes> certificates = byteList(command, param::kCertificates, format);
    const std::vector<Bytes> data = byteList(command, param::kDataForEncrypt, format);
    // Both lists are needed: the recipients' certificates and the data. The check comes before the
    // crypto type is looked at, and before the provider is called.
    if (certificates.empty() || data.empty()) {
        throw EmptyData();
    }
    const std::string cryptoType = requiredCryptoType(command);
    const std::string algorithm = command.params().value(param::kAlgorithm, std::string());
    // A missing algorithm and an empty one both mean GOST 28147-89. The result is encoded in the
    // format the inputs were read in.
    command.setResult(encodeBytesList(
        command.provider().cmsEncrypt(
            data, certificates, algorithm.empty() ? std::string(oid::kGost28147_89) : algorithm,
            cryptoType),
        format));
}

void decrypt(CryptoProviderCommand& command) {
    const std::string format = envelopeFormat(command);
    const std::vector<Bytes> messages = byteList(command, param::kDataForDecrypt, format);
    if (messages.empty()) {
        throw EmptyData();
    }
    // The message list is checked first, then the crypto type; either one being empty ends the
    // command before the provider is called.
    const std::string cryptoType = requiredCryptoType(command);
    command.setResult(encodeBytesList(command.provider().cmsDecrypt(messages, cryptoType), format));
}

}  // namespace

// Binds each command id to its handler. Assigning through the index replaces a handler already
// stored under the same id.
void addX509Commands(CryptoCommandHandlers& handlers) {
    handlers[command_id::kX509List] = list;
    handlers[command_id::kX509Sign] = sign;
    handlers[command_id::kX509Encrypt] = encrypt;
    handlers[command_id::kX509Decrypt] = decrypt;
    handlers[command_id::kX509Authenticate] = authenticate;
}
