#include "pki/cms_gost_envelope.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "common/algorithm_entries.h"
#include "common/random.h"
#include "common/shared_constants.h"
#include "common/text_utils.h"
#include "pki/crypto/gost28147.h"
#include "pki/crypto/gost28147_keywrap.h"
#include "pki/crypto/gost3410.h"
#include "pki/crypto/gost3410_vko.h"
#include "pki/crypto/gost3412_cms.h"
#include "pki/crypto/icrypto_errors.h"
#include "pki/crypto/streebog.h"
#include "pki/der.h"
#include "pki/gost_params.h"
#include "pki/x509_errors.h"

namespace gostcms {

namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kIvSize = 8;
// KExp15: 32 bytes of UKM, the first 16 for the agreement, 8 more the seed
// of KDF_TREE, the rest the IV of the export.
constexpr size_t kExportUkmSize = 32;
constexpr size_t kAgreementUkmSize = 16;
constexpr size_t kSeedOffset = 16;
constexpr size_t kSeedSize = 8;
constexpr size_t kExportIvOffset = 24;
// The ACPKM sections of the content ciphers: 8 KiB for Magma, 256 KiB for
// Kuznyechik, as the GOST engine of OpenSSL writes them. Its reader cuts
// 1 KiB and 4 KiB sections instead (and so cannot open its own longer
// envelopes): envelopes made that way open too, the MAC telling which.
constexpr size_t kMagmaSection = 8 * 1024;
constexpr size_t kKuznyechikSection = 256 * 1024;
constexpr size_t kMagmaReaderSection = 1024;
constexpr size_t kKuznyechikReaderSection = 4096;
const Bytes kKdfTreeLabel{'k', 'd', 'f', ' ', 't', 'r', 'e', 'e'};

// Each coordinate's bytes reversed: certificates carry them least
// significant byte first, the GOST library most significant first.
Bytes halvesReversed(const Bytes& point) {
    const PublicKey key(point);
    return key.reverseGostKey().gostKey();
}

Bytes slice(const Bytes& bytes, size_t offset, size_t count) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                 bytes.begin() + static_cast<std::ptrdiff_t>(offset + count));
}

Bytes reversed(Bytes bytes) {
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

int sboxSetOf(const std::string& paramSetOid) {
    const int set = icrypto::gost28147SboxSetByOid(paramSetOid);
    if (set < 0) {
        throw UnsupportedAlgorithm(paramSetOid);
    }
    return set;
}

enum class KeyKind { Gost2001, Gost2012_256, Gost2012_512 };

KeyKind keyKindOf(const Algorithm& keyAlgorithm) {
    if (isGost2001Algorithm(keyAlgorithm)) {
        return KeyKind::Gost2001;
    }
    if (isGost2012_256Algorithm(keyAlgorithm)) {
        return KeyKind::Gost2012_256;
    }
    if (isGost2012_512Algorithm(keyAlgorithm)) {
        return KeyKind::Gost2012_512;
    }
    throw UnsupportedAlgorithm(keyAlgorithm.name());
}

struct EphemeralKey {
    Bytes privateKey;
    Bytes publicKey;  // X then Y, big-endian
};

// The curve of a parameter set, 256 or 512 bits, with what the envelopes
// do on it.
class Curve {
public:
    explicit Curve(const std::string& paramSetOid) {
        if (const auto index = icrypto::gost3410CurveIndexByOid(paramSetOid)) {
            params256_ = std::make_unique<icrypto::Gost3410ECParams>(*index);
        } else if (const auto wide = icrypto::gost3410Curve512IndexByOid(paramSetOid)) {
            params512_ = std::make_unique<icrypto::Gost3410EC512Params>(*wide);
        } else {
            throw UnsupportedAlgorithm(paramSetOid);
        }
    }

    size_t size() const { return params512_ ? 2 * kKeySize : kKeySize; }

    EphemeralKey ephemeralKey() const {
        for (;;) {
            Bytes candidate = qs::getRandom(size());
            try {
                const auto point = params512_
                                       ? icrypto::gost3410PublicKey512(*params512_, candidate)
                                       : icrypto::gost3410PublicKey(*params256_, candidate);
                Bytes publicKey = point.x;
                publicKey.insert(publicKey.end(), point.y.begin(), point.y.end());
                return {std::move(candidate), std::move(publicKey)};
            } catch (const icrypto::InvalidPassword&) {
                // 0 or q and above: draw again.
                utils::wipe(candidate);
            }
        }
    }

    // The KEK of the CryptoPro key wrap: VKO GOST R 34.10-2001 for 2001 keys,
    // VKO_GOSTR3410_2012_256 for 2012 keys.
    Bytes wrapKek(KeyKind kind, const Bytes& privateKey, const Bytes& publicKey,
                  const Bytes& ukm) const {
        if (kind == KeyKind::Gost2001) {
            if (!params256_) {
                throw UnsupportedAlgorithm("GOST R 34.10-2001");
            }
            return icrypto::gostVko2001(*params256_, privateKey, publicKey, ukm);
        }
        return vko2012(privateKey, publicKey, ukm, icrypto::kStreebog256Size);
    }

    // KEG of KExp15: 64 bytes, the MAC key then the encryption key. 512-bit
    // keys agree them with VKO_GOSTR3410_2012_512; 256-bit keys with
    // VKO_GOSTR3410_2012_256 spread by KDF_TREE.
    Bytes exportKeys(const Bytes& privateKey, const Bytes& publicKey, const Bytes& ukm) const {
        // The agreement's UKM is the first half read as a big-endian number.
        const Bytes agreementUkm = reversed(slice(ukm, 0, kAgreementUkmSize));
        if (params512_) {
            return vko2012(privateKey, publicKey, agreementUkm, icrypto::kStreebog512Size);
        }
        Bytes agreed = vko2012(privateKey, publicKey, agreementUkm, icrypto::kStreebog256Size);
        Bytes keys = icrypto::kdfTreeGost3411_2012_256(agreed, kKdfTreeLabel,
                                                       slice(ukm, kSeedOffset, kSeedSize), 64, 1);
        utils::wipe(agreed);
        return keys;
    }

private:
    Bytes vko2012(const Bytes& privateKey, const Bytes& publicKey, const Bytes& ukm,
                  size_t hashSize) const {
        return params512_ ? icrypto::gostVko2012(*params512_, privateKey, publicKey, ukm, hashSize)
                          : icrypto::gostVko2012(*params256_, privateKey, publicKey, ukm, hashSize);
    }

    std::unique_ptr<icrypto::Gost3410ECParams> params256_;
    std::unique_ptr<icrypto::Gost3410EC512Params> params512_;
};

std::optional<icrypto::Gost2015Cipher> cipher2015Of(const Algorithm& contentAlgorithm) {
    if (contentAlgorithm == Algorithm(algorithms::kGost3412_2015M)) {
        return icrypto::Gost2015Cipher::Magma;
    }
    if (contentAlgorithm == Algorithm(algorithms::kGost3412_2015K)) {
        return icrypto::Gost2015Cipher::Kuznyechik;
    }
    if (contentAlgorithm == Algorithm(algorithms::kGost28147_89)) {
        return std::nullopt;
    }
    throw UnsupportedAlgorithm(contentAlgorithm.name());
}

// The ephemeral key in the form of the recipient's own: its algorithm and
// parameter sets.
PublicKeyInfo ephemeralInfo(const X509& certificate, KeyKind kind, const Bytes& publicKey) {
    const PublicKey key(halvesReversed(publicKey));
    if (kind == KeyKind::Gost2001) {
        return PublicKeyInfo(Algorithm(algorithms::kGost3410_2001), certificate.gost3410ParamsOid(),
                             std::string(oid::kGost3411_94CryptoProParamSet), key);
    }
    const PublicKeyInfo recipient(der::encodeSequence(certificate.keyInfo()));
    return PublicKeyInfo(recipient.algorithm, recipient.paramsOid, recipient.digestParamsOid, key);
}

// The CryptoPro key wrap of the content key for one recipient (GOST
// 28147-89 content).
RecipientInfo wrappedFor(const X509& certificate, const Bytes& contentKey) {
    const KeyKind kind = keyKindOf(certificate.signAlgorithm());
    const Curve curve(certificate.gost3410ParamsOid());
    // The 2012 keys wrap under the tc26 parameter set, as the GOST engine
    // of OpenSSL does.
    const std::string wrapSet(kind == KeyKind::Gost2001 ? oid::kGost28147CryptoProAParamSet
                                                        : oid::kGost28147ParamSetZ);
    EphemeralKey ephemeral = curve.ephemeralKey();
    const Bytes ukm = qs::getRandom(icrypto::kGost28147UkmSize);
    Bytes kek = curve.wrapKek(kind, ephemeral.privateKey, certificate.gostPublicKey(1), ukm);
    utils::wipe(ephemeral.privateKey);
    const auto wrapped =
        icrypto::cryptoProWrapKey(icrypto::sboxSetRows(sboxSetOf(wrapSet)), kek, contentKey, ukm);
    utils::wipe(kek);
    GostKeyTransport transport{wrapped.encryptedKey, wrapped.mac, wrapSet, ukm, {}, {}};
    return RecipientInfo(certificate.serial(), certificate.issuer(), std::move(transport),
                         ephemeralInfo(certificate, kind, ephemeral.publicKey));
}

// KExp15 of the content key for one recipient (GOST R 34.12-2015 content):
// GOST R 34.10-2012 keys only.
RecipientInfo exportedFor(const X509& certificate, const Bytes& contentKey,
                          icrypto::Gost2015Cipher cipher) {
    const KeyKind kind = keyKindOf(certificate.signAlgorithm());
    if (kind == KeyKind::Gost2001) {
        throw UnsupportedAlgorithm(certificate.signAlgorithm().name());
    }
    const Curve curve(certificate.gost3410ParamsOid());
    EphemeralKey ephemeral = curve.ephemeralKey();
    const Bytes ukm = qs::getRandom(kExportUkmSize);
    Bytes keys = curve.exportKeys(ephemeral.privateKey, certificate.gostPublicKey(1), ukm);
    utils::wipe(ephemeral.privateKey);
    const size_t ivSize = icrypto::gost2015BlockSize(cipher) / 2;
    Bytes exported = icrypto::kexp15(cipher, contentKey, slice(keys, kKeySize, kKeySize),
                                     slice(keys, 0, kKeySize), slice(ukm, kExportIvOffset, ivSize));
    utils::wipe(keys);
    GostKeyTransport transport;
    transport.encryptedKey = std::move(exported);
    transport.ukm = ukm;
    transport.exportOid = std::string(
        cipher == icrypto::Gost2015Cipher::Magma ? oid::kMagmaKexp15 : oid::kKuznyechikKexp15);
    transport.agreementOid = std::string(kind == KeyKind::Gost2012_512 ? oid::kAgreement2012_512
                                                                       : oid::kAgreement2012_256);
    return RecipientInfo(certificate.serial(), certificate.issuer(), std::move(transport),
                         ephemeralInfo(certificate, kind, ephemeral.publicKey));
}

// The content cipher of GOST R 34.12-2015 envelopes: CTR-ACPKM and OMAC
// under two keys spread from the content key by KDF_TREE with the seed of
// the parameters; the MAC, encrypted by the key stream that follows the
// content, travels beside it.
size_t sectionSize(icrypto::Gost2015Cipher cipher, bool readerSections) {
    if (cipher == icrypto::Gost2015Cipher::Magma) {
        return readerSections ? kMagmaReaderSection : kMagmaSection;
    }
    return readerSections ? kKuznyechikReaderSection : kKuznyechikSection;
}

class ContentCipher2015 {
public:
    ContentCipher2015(icrypto::Gost2015Cipher cipher, const Bytes& contentKey,
                      const Bytes& parameters, bool readerSections = false)
        : ivSize_(icrypto::gost2015BlockSize(cipher) / 2) {
        if (parameters.size() != ivSize_ + kSeedSize) {
            throw UnsupportedAlgorithm(std::string(cipher == icrypto::Gost2015Cipher::Magma
                                                       ? oid::kMagmaCtrAcpkmOmac
                                                       : oid::kKuznyechikCtrAcpkmOmac));
        }
        Bytes keys = icrypto::kdfTreeGost3411_2012_256(
            contentKey, kKdfTreeLabel, slice(parameters, ivSize_, kSeedSize), 64, 1);
        ctr_ = std::make_unique<icrypto::Gost2015CtrAcpkm>(cipher, slice(keys, 0, kKeySize),
                                                           slice(parameters, 0, ivSize_),
                                                           sectionSize(cipher, readerSections));
        omac_ = std::make_unique<icrypto::Gost2015Omac>(cipher, slice(keys, kKeySize, kKeySize));
        utils::wipe(keys);
    }

    void encrypt(const uint8_t* data, uint8_t* out, size_t length) {
        omac_->update(data, length);
        ctr_->transform(data, out, length);
    }
    void decrypt(const uint8_t* data, uint8_t* out, size_t length) {
        ctr_->transform(data, out, length);
        omac_->update(out, length);
    }
    // The MAC of what went through, encrypted.
    Bytes mac() { return ctr_->transform(omac_->final()); }

private:
    size_t ivSize_;
    std::unique_ptr<icrypto::Gost2015CtrAcpkm> ctr_;
    std::unique_ptr<icrypto::Gost2015Omac> omac_;
};

}  // namespace

Bytes encrypt(const Bytes& data, const std::vector<X509>& recipients,
              const Algorithm& contentAlgorithm) {
    return encrypt(data.data(), data.size(), recipients, contentAlgorithm);
}

EnvelopeWriter::EnvelopeWriter(const std::vector<X509>& recipients,
                               const Algorithm& contentAlgorithm, size_t contentLength)
    : contentAlgorithm_(contentAlgorithm), contentLength_(contentLength) {
    const auto cipher = cipher2015Of(contentAlgorithm);
    std::string paramSet;
    if (cipher) {
        iv_ = qs::getRandom(icrypto::gost2015BlockSize(*cipher) / 2 + kSeedSize);
    } else {
        paramSet = std::string(oid::kGost28147CryptoProAParamSet);
        sboxSetOf(paramSet);
        iv_ = qs::getRandom(kIvSize);
    }
    contentKey_ = qs::getRandom(kKeySize);
    std::vector<RecipientInfo> infos;
    try {
        for (const X509& recipient : recipients) {
            infos.push_back(cipher ? exportedFor(recipient, contentKey_, *cipher)
                                   : wrappedFor(recipient, contentKey_));
        }
    } catch (...) {
        utils::wipe(contentKey_);
        throw;
    }
    EnvelopedData envelope(Bytes(), contentAlgorithm, iv_, paramSet, std::move(infos));
    if (cipher) {
        // A stand-in of the MAC's size: the lengths are written before it is
        // known.
        envelope.setContentMac(Bytes(icrypto::gost2015BlockSize(*cipher)));
        tailSize_ = envelope.encodeTail().size();
    }
    head_ = envelope.encodeHead(contentLength_, 0, true);
}

EnvelopeWriter::~EnvelopeWriter() {
    utils::wipe(contentKey_);
}

void EnvelopeWriter::write(const uint8_t* data, uint8_t* out) {
    if (contentKey_.empty()) {
        throw std::logic_error("the envelope is written already");
    }
    std::copy(head_.begin(), head_.end(), out);
    uint8_t* content = out + head_.size();
    if (const auto cipher = cipher2015Of(contentAlgorithm_)) {
        ContentCipher2015 contentCipher(*cipher, contentKey_, iv_);
        utils::wipe(contentKey_);
        contentKey_.clear();
        contentCipher.encrypt(data, content, contentLength_);
        EnvelopedData tail(Bytes(), contentAlgorithm_, {}, {}, {});
        tail.setContentMac(contentCipher.mac());
        const Bytes attributes = tail.encodeTail();
        std::copy(attributes.begin(), attributes.end(), content + contentLength_);
        return;
    }
    const icrypto::Gost28147 cipher(sboxSetOf(std::string(oid::kGost28147CryptoProAParamSet)));
    icrypto::Gost28147Cfb cfb(cipher, iv_, contentKey_, false, true);
    utils::wipe(contentKey_);
    contentKey_.clear();
    cfb.transform(data, content, contentLength_);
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

namespace {

// The content key a CryptoPro key wrap carries; nothing when it does not
// open.
std::optional<Bytes> unwrappedKey(const RecipientInfo& recipient, const Curve& curve,
                                  const Bytes& privateKey) {
    const GostKeyTransport transport = recipient.encryptedKey();
    const PublicKeyInfo ephemeral = recipient.ephemeralPublicKey();
    Bytes kek;
    try {
        kek = curve.wrapKek(keyKindOf(ephemeral.algorithm), privateKey,
                            halvesReversed(ephemeral.key.gostKey()), transport.ukm);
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
    return contentKey;
}

// The content key a KExp15 export carries under the KEG keys; nothing when
// it does not open.
std::optional<Bytes> importedKeyWith(const GostKeyTransport& transport, const Bytes& keys,
                                     icrypto::Gost2015Cipher cipher) {
    if (transport.ukm.size() != kExportUkmSize || keys.size() != 2 * kKeySize) {
        return std::nullopt;
    }
    const size_t ivSize = icrypto::gost2015BlockSize(cipher) / 2;
    return icrypto::kimp15(cipher, transport.encryptedKey, slice(keys, kKeySize, kKeySize),
                           slice(keys, 0, kKeySize), slice(transport.ukm, kExportIvOffset, ivSize));
}

// The content key a KExp15 export carries; nothing when it does not open.
std::optional<Bytes> importedKey(const RecipientInfo& recipient, const Curve& curve,
                                 const Bytes& privateKey, icrypto::Gost2015Cipher cipher) {
    const GostKeyTransport transport = recipient.encryptedKey();
    if (transport.ukm.size() != kExportUkmSize) {
        return std::nullopt;
    }
    Bytes keys;
    try {
        keys = curve.exportKeys(privateKey,
                                halvesReversed(recipient.ephemeralPublicKey().key.gostKey()),
                                transport.ukm);
    } catch (const icrypto::Gost3410VerifyError&) {
        return std::nullopt;
    }
    auto contentKey = importedKeyWith(transport, keys, cipher);
    utils::wipe(keys);
    return contentKey;
}

// The content, or nothing when its MAC does not match.
std::optional<Bytes> decrypt2015(icrypto::Gost2015Cipher cipher, const Bytes& contentKey,
                                 const EnvelopedData& envelope, bool readerSections) {
    const Bytes encrypted = envelope.encryptedContent();
    ContentCipher2015 contentCipher(cipher, contentKey, envelope.iv(), readerSections);
    Bytes content(encrypted.size());
    contentCipher.decrypt(encrypted.data(), content.data(), encrypted.size());
    const Bytes mac = contentCipher.mac();
    const Bytes& carried = envelope.contentMac();
    uint8_t difference = mac.size() == carried.size() ? 0 : 1;
    for (size_t i = 0; i < mac.size() && i < carried.size(); ++i) {
        difference = static_cast<uint8_t>(difference | (mac[i] ^ carried[i]));
    }
    if (difference != 0) {
        utils::wipe(content);
        return std::nullopt;
    }
    return content;
}

// The content under the content key, or nothing without one or when the
// content's MAC does not match. The key is wiped.
std::optional<Bytes> openContent(const EnvelopedData& envelope,
                                 std::optional<icrypto::Gost2015Cipher> cipher,
                                 std::optional<Bytes>& contentKey) {
    if (!contentKey) {
        return std::nullopt;
    }
    const Bytes encrypted = envelope.encryptedContent();
    if (cipher) {
        std::optional<Bytes> content;
        for (const bool readerSections : {false, true}) {
            content = decrypt2015(*cipher, *contentKey, envelope, readerSections);
            // Shorter contents fit in one section either way.
            if (content || encrypted.size() <= sectionSize(*cipher, true)) {
                break;
            }
        }
        utils::wipe(*contentKey);
        return content;
    }
    const icrypto::Gost28147 gost(sboxSetOf(envelope.paramSetOid()));
    icrypto::Gost28147Cfb cfb(gost, envelope.iv(), *contentKey, true, true);
    utils::wipe(*contentKey);
    return cfb.transform(encrypted);
}

}  // namespace

std::optional<Bytes> decrypt(const EnvelopedData& envelope, const RecipientInfo& recipient,
                             const Bytes& privateKey, const std::string& keyParamSetOid) {
    const auto cipher = cipher2015Of(envelope.contentEncryptionAlgorithm());
    const Curve curve(keyParamSetOid);
    const bool exported = !recipient.encryptedKey().exportOid.empty();
    if (exported != cipher.has_value()) {
        throw UnsupportedAlgorithm(envelope.contentEncryptionAlgorithm().name());
    }
    std::optional<Bytes> contentKey = cipher ? importedKey(recipient, curve, privateKey, *cipher)
                                             : unwrappedKey(recipient, curve, privateKey);
    return openContent(envelope, cipher, contentKey);
}

std::optional<Bytes> decryptWithExportKeys(const EnvelopedData& envelope,
                                           const RecipientInfo& recipient,
                                           const Bytes& exportKeys) {
    const auto cipher = cipher2015Of(envelope.contentEncryptionAlgorithm());
    const GostKeyTransport transport = recipient.encryptedKey();
    if (!cipher || transport.exportOid.empty()) {
        throw UnsupportedAlgorithm(envelope.contentEncryptionAlgorithm().name());
    }
    std::optional<Bytes> contentKey = importedKeyWith(transport, exportKeys, *cipher);
    return openContent(envelope, cipher, contentKey);
}

}  // namespace gostcms
