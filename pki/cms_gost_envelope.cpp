#include "pki/cms_gost_envelope.h"

#include <algorithm>
#include <stdexcept>

#include "common/algorithm_entries.h"
#include "common/random.h"
#include "common/shared_constants.h"
#include "common/text_utils.h"
#include "pki/crypto/gost28147.h"
#include "pki/crypto/gost28147_keywrap.h"
#include "pki/crypto/gost3410.h"
#include "pki/crypto/gost3410_vko.h"
#include "pki/crypto/icrypto_errors.h"
#include "pki/gost_params.h"
#include "pki/x509_errors.h"

namespace gostcms {

namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kIvSize = 8;
constexpr const char* kDigestParamSet = "1.2.643.2.2.30.1";

// Each coordinate's bytes reversed: certificates carry them least
// significant byte first, the GOST library most significant first.
Bytes halvesReversed(const Bytes& point) {
    const PublicKey key(point);
    return key.reverseGostKey().gostKey();
}

int sboxSetOf(const std::string& paramSetOid) {
    const int set = icrypto::gost28147SboxSetByOid(paramSetOid);
    if (set < 0) {
        throw UnsupportedAlgorithm(paramSetOid);
    }
    return set;
}

unsigned curveOf(const Algorithm& keyAlgorithm, const std::string& paramSetOid) {
    if (!isGost2001Algorithm(keyAlgorithm)) {
        throw UnsupportedAlgorithm(keyAlgorithm.name());
    }
    const auto curve = icrypto::gost3410CurveIndexByOid(paramSetOid);
    if (!curve) {
        throw UnsupportedAlgorithm(paramSetOid);
    }
    return *curve;
}

struct EphemeralKey {
    Bytes privateKey;
    Bytes publicKey;  // X then Y, big-endian
};

EphemeralKey ephemeralKey(const icrypto::Gost3410ECParams& params) {
    for (;;) {
        Bytes candidate = qs::getRandom(kKeySize);
        try {
            const auto point = icrypto::gost3410PublicKey(params, candidate);
            Bytes publicKey = point.x;
            publicKey.insert(publicKey.end(), point.y.begin(), point.y.end());
            return {std::move(candidate), std::move(publicKey)};
        } catch (const icrypto::InvalidPassword&) {
            // 0 or q and above: draw again.
            utils::wipe(candidate);
        }
    }
}

RecipientInfo recipientFor(const X509& certificate, const Bytes& contentKey, int sboxSet) {
    const Algorithm keyAlgorithm = certificate.signAlgorithm();
    const std::string paramSet = certificate.gost3410ParamsOid();
    const icrypto::Gost3410ECParams params(curveOf(keyAlgorithm, paramSet));
    EphemeralKey ephemeral = ephemeralKey(params);
    const Bytes ukm = qs::getRandom(icrypto::kGost28147UkmSize);
    Bytes kek =
        icrypto::gostVko2001(params, ephemeral.privateKey, certificate.gostPublicKey(1), ukm);
    utils::wipe(ephemeral.privateKey);
    const auto wrapped =
        icrypto::cryptoProWrapKey(icrypto::sboxSetRows(sboxSet), kek, contentKey, ukm);
    utils::wipe(kek);
    GostKeyTransport transport{wrapped.encryptedKey, wrapped.mac,
                               std::string(oid::kGost28147CryptoProAParamSet), ukm};
    PublicKeyInfo ephemeralInfo(Algorithm(algorithms::kGost3410_2001), paramSet, kDigestParamSet,
                                PublicKey(halvesReversed(ephemeral.publicKey)));
    return RecipientInfo(certificate.serial(), certificate.issuer(), std::move(transport),
                         std::move(ephemeralInfo));
}

}  // namespace

Bytes encrypt(const Bytes& data, const std::vector<X509>& recipients,
              const Algorithm& contentAlgorithm) {
    return encrypt(data.data(), data.size(), recipients, contentAlgorithm);
}

EnvelopeWriter::EnvelopeWriter(const std::vector<X509>& recipients,
                               const Algorithm& contentAlgorithm, size_t contentLength)
    : contentLength_(contentLength) {
    if (!(contentAlgorithm == Algorithm(algorithms::kGost28147_89))) {
        throw UnsupportedAlgorithm(contentAlgorithm.name());
    }
    const std::string paramSet(oid::kGost28147CryptoProAParamSet);
    const int sboxSet = sboxSetOf(paramSet);
    contentKey_ = qs::getRandom(kKeySize);
    iv_ = qs::getRandom(kIvSize);
    std::vector<RecipientInfo> infos;
    try {
        for (const X509& recipient : recipients) {
            infos.push_back(recipientFor(recipient, contentKey_, sboxSet));
        }
    } catch (...) {
        utils::wipe(contentKey_);
        throw;
    }
    const EnvelopedData envelope(Bytes(), contentAlgorithm, iv_, paramSet, std::move(infos));
    head_ = envelope.encodeHead(contentLength_, 0);
}

EnvelopeWriter::~EnvelopeWriter() {
    utils::wipe(contentKey_);
}

void EnvelopeWriter::write(const uint8_t* data, uint8_t* out) {
    if (contentKey_.empty()) {
        throw std::logic_error("the envelope is written already");
    }
    const icrypto::Gost28147 cipher(sboxSetOf(std::string(oid::kGost28147CryptoProAParamSet)));
    icrypto::Gost28147Cfb cfb(cipher, iv_, contentKey_, false, true);
    utils::wipe(contentKey_);
    contentKey_.clear();
    std::copy(head_.begin(), head_.end(), out);
    cfb.transform(data, out + head_.size(), contentLength_);
}

Bytes encrypt(const uint8_t* data, size_t length, const std::vector<X509>& recipients,
              const Algorithm& contentAlgorithm) {
    EnvelopeWriter writer(recipients, contentAlgorithm, length);
    Bytes encoded(writer.size());
    writer.write(data, encoded.data());
    return encoded;
}

std::optional<RecipientInfo> findRecipient(const EnvelopedData& envelope, const X509& certificate) {
    for (const RecipientInfo& recipient : envelope.recipientInfos()) {
        if (recipient.serial() == certificate.serial() &&
            recipient.issuer() == certificate.issuer()) {
            return recipient;
        }
    }
    return std::nullopt;
}

std::optional<Bytes> decrypt(const EnvelopedData& envelope, const RecipientInfo& recipient,
                             const Bytes& privateKey, const std::string& keyParamSetOid) {
    if (!(envelope.contentEncryptionAlgorithm() == Algorithm(algorithms::kGost28147_89))) {
        throw UnsupportedAlgorithm(envelope.contentEncryptionAlgorithm().name());
    }
    const GostKeyTransport transport = recipient.encryptedKey();
    const PublicKeyInfo ephemeral = recipient.ephemeralPublicKey();
    const icrypto::Gost3410ECParams params(curveOf(ephemeral.algorithm, keyParamSetOid));
    Bytes kek;
    try {
        kek = icrypto::gostVko2001(params, privateKey, halvesReversed(ephemeral.key.gostKey()),
                                   transport.ukm);
    } catch (const icrypto::Gost3410VerifyError&) {
        return std::nullopt;
    }
    Bytes contentKey =
        icrypto::cryptoProUnwrapKey(icrypto::sboxSetRows(sboxSetOf(transport.paramSetOid)), kek,
                                    transport.ukm, {transport.encryptedKey, transport.mac});
    utils::wipe(kek);
    if (contentKey.empty()) {
        return std::nullopt;
    }
    const icrypto::Gost28147 cipher(sboxSetOf(envelope.paramSetOid()));
    icrypto::Gost28147Cfb cfb(cipher, envelope.iv(), contentKey, true, true);
    utils::wipe(contentKey);
    return cfb.transform(envelope.encryptedContent());
}

}  // namespace gostcms
