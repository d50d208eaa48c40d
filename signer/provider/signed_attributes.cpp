#include "signer/provider/signed_attributes.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "common/hex.h"
#include "common/message_catalog.h"
#include "common/random.h"
#include "common/runtime_errors.h"
#include "common/shared_constants.h"
#include "common/text_utils.h"
#include "pki/asn1_time.h"
#include "pki/cms_cosign.h"
#include "pki/gost_params.h"
#include "signer/keystore/key_store.h"
#include "signer/records/lane_slices.h"

namespace {

constexpr size_t kContentIdentifierRandomBytes = 16;

int32_t cmsFormat(bool isUMarv) {
    return isUMarv ? cmsformat::kEmptyIssuer : cmsformat::kSignerIssuer;
}

// The unsigned number as the C library reads it, with the system's own words
// for its two failures. The C library would read a minus sign as a wrap-around
// to a huge positive number; a negative text is refused instead.
uint64_t readUnsigned(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\n\v\f\r");
    if (first != std::string::npos && text[first] == '-') {
        throw std::invalid_argument(rt::kInvalidStoullArgument);
    }
    return rt::stoull(text);
}

bool isPrintableCharacter(char c) {
    static constexpr std::string_view kPunctuation = " '()+,-./:=?";
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           kPunctuation.find(c) != std::string_view::npos;
}

bool allOf(const std::string& text, bool (*allowed)(char)) {
    return std::all_of(text.begin(), text.end(), allowed);
}

bool isDigits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int number(std::string_view digits) {
    int value = 0;
    for (const char c : digits) {
        value = value * 10 + (c - '0');
    }
    return value;
}

// YYMMDDhhmmssZ or YYYYMMDDhhmmssZ naming a second that exists (a leap
// second at the end of a minute is allowed).
bool isValidTime(const std::string& text) {
    if ((text.size() != 13 && text.size() != 15) || text.back() != 'Z') {
        return false;
    }
    const std::string_view digits(text.data(), text.size() - 1);
    if (!isDigits(digits)) {
        return false;
    }
    const size_t yearDigits = digits.size() - 10;
    int year = number(digits.substr(0, yearDigits));
    if (yearDigits == 2) {
        year += year < 50 ? 2000 : 1900;
    }
    const std::string_view rest = digits.substr(yearDigits);
    const int month = number(rest.substr(0, 2));
    const int day = number(rest.substr(2, 2));
    const int hour = number(rest.substr(4, 2));
    const int minute = number(rest.substr(6, 2));
    const int second = number(rest.substr(8, 2));
    static constexpr int kDaysInMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) {
        return false;
    }
    const bool leapYear = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int days = kDaysInMonth[month - 1] + (month == 2 && leapYear ? 1 : 0);
    return day >= 1 && day <= days && hour <= 23 && minute <= 59 && second <= 60;
}

// Whether the text is a value of the string or time type the tag names;
// other tags check their values as they encode them.
bool fitsTag(int32_t tag, const std::string& text) {
    switch (tag) {
        case der::kPrintableString:
            return allOf(text, isPrintableCharacter);
        case 18:  // NumericString
            return allOf(text, [](char c) { return c == ' ' || (c >= '0' && c <= '9'); });
        case der::kIa5String:
            return allOf(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        case 26:  // VisibleString
            return allOf(text, [](char c) { return c >= 0x20 && c <= 0x7E; });
        case der::kUtcTime:
        case der::kGeneralizedTime:
            return isValidTime(text);
        default:
            return true;
    }
}

Bytes encodeValue(const SignedAttributeEntry& entry) {
    if (!fitsTag(entry.tag, entry.value)) {
        throw InvalidSignedAttributeValue(entry.oid);
    }
    switch (entry.tag) {
        case 1:
            return der::encodeBoolean(utils::toBool(entry.value));
        case 2:
            return der::encodeInteger(readUnsigned(entry.value));
        case 4:
            return der::encodeOctetString(utils::fromHex(entry.value));
        case 5:
            return der::encodeNull();
        case 6:
            return der::encodeOid(entry.value);
        case 12:
        case 18:
        case 19:
        case 20:
        case 21:
        case 22:
        case 26:
            return der::encodeTagged(static_cast<uint8_t>(entry.tag),
                                     Bytes(entry.value.begin(), entry.value.end()));
        case 23:
        case 24:
            return Asn1Time(entry.value).encode();
        default:
            throw IncorrectPKCS9Attribute();
    }
}

// Every signature with a key hashes its certificate again for the
// signing-certificate attribute: the last few hashes are kept, by
// certificate. The digest is the one the certificate's own signature
// algorithm names, so the certificate alone decides the hash, and a known
// certificate is not read for its algorithm again.
class CertificateHashes {
public:
    std::optional<Bytes> find(const Bytes& der) {
        std::lock_guard<std::mutex> guard(mutex_);
        for (const Entry& entry : entries_) {
            if (entry.der == der) {
                return entry.hash;
            }
        }
        return std::nullopt;
    }

    void store(const Bytes& der, const Bytes& hash) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (entries_.size() >= kKept) {
            entries_.pop_front();
        }
        entries_.push_back(Entry{der, hash});
    }

private:
    // A few keys in use at once.
    static constexpr size_t kKept = 4;

    struct Entry {
        Bytes der;
        Bytes hash;
    };

    std::mutex mutex_;
    std::deque<Entry> entries_;
};

CertificateHashes& certificateHashes() {
    static CertificateHashes hashes;
    return hashes;
}

Bytes certificateHash(const std::shared_ptr<KeyStore>& store, const X509& certificate) {
    if (certificate.empty()) {
        return {};
    }
    if (std::optional<Bytes> known = certificateHashes().find(certificate.der())) {
        return std::move(*known);
    }
    const Algorithm digest = findDigestAlgorithmBySignAlgorithm(certificate.algorithm());
    Bytes hash =
        store->digest(certificate.der(), digest, false, oid::kGost3411_94CryptoProParamSet);
    certificateHashes().store(certificate.der(), hash);
    return hash;
}

Bytes messageDigest(const std::shared_ptr<KeyStore>& store, const DataForSign& item,
                    const Algorithm& keyDigest, bool isUMarv) {
    if (!item.computeDigest) {
        return item.data;
    }
    const Algorithm digest = keyDigest.isSha() ? item.rsaHash() : keyDigest;
    const std::string paramsOid = gost3411ParamsOid(isUMarv);
    const std::optional<KnownDigest>& known = item.knownDigest;
    // Known in the order CMS carries it; uMarv asks for the reverse.
    if (known && !isUMarv && known->algorithmOid == digest.oid() && known->paramsOid == paramsOid) {
        return known->value;
    }
    // A key-store file is read and its key at hand: hashing the document
    // holds no card or store, and may let others take the lane between
    // slices.
    std::optional<SliceBreaks> breaks;
    const int32_t kind = store->keyStoreType();
    if (kind == keystore_kind::kKeyStoreFile || kind == keystore_kind::kKeyFileFolder) {
        breaks.emplace();
    }
    return store->digest(item.data, digest, isUMarv, paramsOid);
}

}  // namespace

InvalidSignedAttributeValue::InvalidSignedAttributeValue(std::string oid)
    : std::invalid_argument(libraryMessages.text("QS-006003")), oid_(std::move(oid)) {}

namespace pkcs9 {

Attributes encodeAttributeValues(const std::vector<SignedAttributeEntry>& entries) {
    Attributes attributes;
    for (const auto& entry : entries) {
        if (entry.oid == oid::kContentType || entry.oid == oid::kMessageDigest) {
            throw IncorrectPKCS9Attribute();
        }
        attributes.addValue(entry.oid, encodeValue(entry));
    }
    return attributes;
}

}  // namespace pkcs9

Bytes makeContentIdentifier(const Bytes& prefix) {
    Bytes identifier = prefix;
    const Bytes time = Asn1Time(Asn1Time::kGeneralizedTime).encode();
    identifier.insert(identifier.end(), time.begin(), time.end());
    const Bytes random = qs::getRandom(kContentIdentifierRandomBytes);
    identifier.insert(identifier.end(), random.begin(), random.end());
    return identifier;
}

der::ElementSet makeContentReferences(const std::vector<Bytes>& cmsList, bool isUMarv) {
    der::ElementSet references;
    for (const Bytes& cms : cmsList) {
        const SignedData signedData(cms, cmsFormat(isUMarv));
        const Bytes contentType = signedData.contentType();
        for (const SignerInfo& signer : signedData.signerInfos()) {
            const Bytes identifier = signer.signedAttributes().value(oid::kContentIdentifier);
            references.insert(der::encodeSequence(
                {contentType, identifier, der::encodeOctetString(signer.signature(!isUMarv))}));
        }
    }
    return references;
}

std::vector<pkcs9::Attributes> generateSignedAttributes(const std::shared_ptr<KeyStore>& store,
                                                        const std::vector<DataForSign>& items,
                                                        const X509& certificate,
                                                        const Algorithm& digestAlgorithm,
                                                        const Bytes& contentIdentifierPrefix,
                                                        bool isUMarv) {
    const Bytes certHash = certificateHash(store, certificate);
    std::vector<pkcs9::Attributes> sets;
    sets.reserve(items.size());
    for (const DataForSign& item : items) {
        const SignedAttributeWishes& wishes = item.signedAttributes;
        if (!item.cmsSign.empty() && item.attached) {
            const SignedData existing = cms::readToCosign(item.cmsSign, cmsFormat(isUMarv));
            if (existing.content() != item.data) {
                throw std::invalid_argument(providerMessages.textString("CP-011003"));
            }
        }
        const EssCertIdV2 signingCertificate = wishes.addSigningCertificateV2 && !certHash.empty()
                                                   ? EssCertIdV2(certificate, certHash)
                                                   : EssCertIdV2();
        const der::ElementSet references = makeContentReferences(wishes.cmsReferences, isUMarv);
        const Bytes contentIdentifier =
            wishes.addContentIdentifier ? makeContentIdentifier(contentIdentifierPrefix) : Bytes();
        const pkcs9::Attributes base = pkcs9::encodeAttributeValues(wishes.attributes);
        const Bytes digest = messageDigest(store, item, digestAlgorithm, isUMarv);
        sets.push_back(pkcs9::makeSignedAttributes(digest, base, wishes.addSigningTime,
                                                   signingCertificate, contentIdentifier,
                                                   references));
    }
    return sets;
}

std::vector<Bytes> buildCmsResults(const std::vector<SignedData>& signedData,
                                   const std::vector<DataForSign>& items, bool isUMarv) {
    std::vector<Bytes> results;
    results.reserve(signedData.size());
    for (size_t i = 0; i < signedData.size(); ++i) {
        const DataForSign& item = items.at(i);
        const SignedData& made = signedData[i];
        if (item.cmsSign.empty()) {
            if (item.computeDigest && item.attached) {
                SignedData withContent = made;
                withContent.setContent(item.data);
                results.push_back(withContent.encode(item.addUserCertificate));
            } else {
                results.push_back(made.encode(item.addUserCertificate));
            }
            continue;
        }
        // Whatever the CMS carried stays as it came: the signatures already
        // in it must go on verifying. The page's choice of certificate is
        // about the new signer's alone.
        results.push_back(cms::addSigner(item.cmsSign, made.signerInfos().at(0), cmsFormat(isUMarv),
                                         item.addUserCertificate));
    }
    return results;
}
