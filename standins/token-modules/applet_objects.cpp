#include "standins/token-modules/applet_objects.h"

#include <algorithm>

#include "common/byte_halves.h"
#include "common/oid_der.h"
#include "common/shared_constants.h"
#include "pkcs11-module/kamvo_pkcs11.h"

namespace vendor {

namespace {

// Certificate categories: unspecified and the token user's.
constexpr CK_ULONG kUnspecifiedCategory = 0;
constexpr CK_ULONG kTokenUserCategory = 1;

// The applet's own tag of the key's parameter set.
const Bytes kParamSetTag = {0x01, 0x10, 0x32, 0xC4};
// The arc of the TC26 sets of GOST R 34.10-2012-512.
constexpr oid::Der kLongParamSetArc{oid::kGost3410_12_512ParamSetArc};
constexpr oid::Der kHashParamSet{oid::kGost3411_94CryptoProParamSet};

// Whether the DER OID names one of the sets under the 512-bit arc.
bool isLongParamSet(const Bytes& params) {
    return params.size() > 2 && params[0] == 0x06 && params[1] == params.size() - 2 &&
           kLongParamSetArc.isArcOf(params.data() + 2, params.size() - 2);
}

std::optional<Bytes> defaultValue(CK_OBJECT_CLASS objectClass, CK_ATTRIBUTE_TYPE type) {
    const bool privateKey = objectClass == CKO_PRIVATE_KEY;
    const bool publicKey = objectClass == CKO_PUBLIC_KEY;
    const bool key = privateKey || publicKey;
    switch (type) {
        case CKA_PRIVATE:
            return boolBytes(privateKey);
        case CKA_MODIFIABLE:
            return boolBytes(true);
        case CKA_LABEL:
            return Bytes();
        case CKA_ID:
            return key || objectClass == CKO_CERTIFICATE ? std::optional<Bytes>(Bytes())
                                                         : std::nullopt;
        case CKA_KEY_TYPE:
            return key ? std::optional<Bytes>(ulongBytes(CKK_GOSTR3410)) : std::nullopt;
        case CKA_SENSITIVE:
        case CKA_ALWAYS_SENSITIVE:
        case CKA_SIGN:
            return privateKey ? std::optional<Bytes>(boolBytes(true)) : std::nullopt;
        case CKA_EXTRACTABLE:
        case CKA_NEVER_EXTRACTABLE:
            return privateKey ? std::optional<Bytes>(boolBytes(type == CKA_NEVER_EXTRACTABLE))
                              : std::nullopt;
        case CKA_VERIFY:
            return publicKey ? std::optional<Bytes>(boolBytes(true)) : std::nullopt;
        case CKA_DERIVE:
        case CKA_DECRYPT:
        case CKA_ENCRYPT:
        case CKA_WRAP:
        case CKA_UNWRAP:
            return key ? std::optional<Bytes>(boolBytes(false)) : std::nullopt;
        case CKA_GOSTR3411_PARAMS:
            // CryptoPro's GOST R 34.11-94 set.
            return key ? std::optional<Bytes>(kHashParamSet.bytes()) : std::nullopt;
        case CKA_CERTIFICATE_CATEGORY:
            return objectClass == CKO_CERTIFICATE
                       ? std::optional<Bytes>(ulongBytes(kUnspecifiedCategory))
                       : std::nullopt;
        case CKA_CERTIFICATE_TYPE:
            return objectClass == CKO_CERTIFICATE ? std::optional<Bytes>(ulongBytes(CKC_X_509))
                                                  : std::nullopt;
        default:
            return std::nullopt;
    }
}

}  // namespace

Bytes tagOf(CK_ATTRIBUTE_TYPE type) {
    return {static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8),
            static_cast<uint8_t>(type >> 16), static_cast<uint8_t>(type >> 24)};
}

Bytes ulongBytes(CK_ULONG value) {
    Bytes bytes(sizeof value);
    std::copy_n(reinterpret_cast<const uint8_t*>(&value), sizeof value, bytes.begin());
    return bytes;
}

Bytes boolBytes(bool value) {
    return {static_cast<uint8_t>(value ? CK_TRUE : CK_FALSE)};
}

bool isTrue(const Bytes& value) {
    return value.size() == 1 && value[0] != CK_FALSE;
}

std::optional<CK_OBJECT_CLASS> classOfType(uint8_t type) {
    switch (type) {
        case kPrivateKeyObject:
            return CKO_PRIVATE_KEY;
        case kPublicKeyObject:
            return CKO_PUBLIC_KEY;
        case kCertificateObject:
            return CKO_CERTIFICATE;
        case kDataObject:
            return CKO_DATA;
        default:
            return std::nullopt;
    }
}

std::optional<uint8_t> typeOfClass(CK_OBJECT_CLASS objectClass) {
    for (uint8_t type = kPrivateKeyObject; type <= kDataObject; ++type) {
        if (classOfType(type) == objectClass) {
            return type;
        }
    }
    return std::nullopt;
}

std::optional<Bytes> readCardAttribute(AppletLink& link, uint8_t number, uint8_t type,
                                       CK_ATTRIBUTE_TYPE attribute) {
    const auto objectClass = classOfType(type);
    if (!objectClass) {
        return std::nullopt;
    }
    switch (attribute) {
        case CKA_CLASS:
            return ulongBytes(*objectClass);
        case CKA_TOKEN:
            return boolBytes(true);
        case CKA_GOSTR3410_PARAMS:
            if (*objectClass == CKO_PRIVATE_KEY || *objectClass == CKO_PUBLIC_KEY) {
                return link.readAttribute(number, kParamSetTag);
            }
            return std::nullopt;
        case CKA_KEY_TYPE:
            // The applet keeps no key type: a modulus or the key's parameter
            // set tells it.
            if (*objectClass == CKO_PRIVATE_KEY || *objectClass == CKO_PUBLIC_KEY) {
                if (link.readAttribute(number, tagOf(CKA_MODULUS))) {
                    return ulongBytes(CKK_RSA);
                }
                const auto params = link.readAttribute(number, kParamSetTag);
                const bool long512 = params && isLongParamSet(*params);
                return ulongBytes(long512 ? CKK_GOSTR3410_512 : CKK_GOSTR3410);
            }
            break;
        case CKA_VALUE:
            if (*objectClass == CKO_PRIVATE_KEY) {
                throw ModuleError(CKR_ATTRIBUTE_SENSITIVE);
            }
            if (*objectClass == CKO_PUBLIC_KEY) {
                const auto value = link.readAttribute(number, tagOf(CKA_VALUE));
                return value ? std::optional<Bytes>(utils::reverseHalves(*value)) : std::nullopt;
            }
            break;
        default:
            break;
    }
    if (auto stored = link.readAttribute(number, tagOf(attribute))) {
        return stored;
    }
    // A certificate beside a private key of its id is the token user's.
    if (attribute == CKA_CERTIFICATE_CATEGORY && *objectClass == CKO_CERTIFICATE) {
        const auto id = link.readAttribute(number, tagOf(CKA_ID));
        for (const auto& object : link.objects()) {
            if (id && object.type == kPrivateKeyObject &&
                link.readAttribute(object.number, tagOf(CKA_ID)) == id) {
                return ulongBytes(kTokenUserCategory);
            }
        }
    }
    return defaultValue(*objectClass, attribute);
}

void writeCardAttribute(AppletLink& link, uint8_t number, uint8_t type, CK_ATTRIBUTE_TYPE attribute,
                        const Bytes& value) {
    switch (attribute) {
        case CKA_CLASS:
        case CKA_TOKEN:
        case CKA_KEY_TYPE:
            return;
        case CKA_GOSTR3410_PARAMS:
            link.writeAttribute(number, kParamSetTag, value);
            return;
        case CKA_VALUE:
            link.writeAttribute(number, tagOf(CKA_VALUE),
                                type == kPublicKeyObject ? utils::reverseHalves(value) : value);
            return;
        default:
            link.writeAttribute(number, tagOf(attribute), value);
    }
}

std::optional<Bytes> sessionAttribute(const AttributeMap& attributes, CK_ATTRIBUTE_TYPE type) {
    if (const auto found = attributes.find(type); found != attributes.end()) {
        return found->second;
    }
    if (type == CKA_TOKEN) {
        return boolBytes(false);
    }
    const auto objectClass = attributes.find(CKA_CLASS);
    if (objectClass == attributes.end() || objectClass->second.size() != sizeof(CK_ULONG)) {
        return std::nullopt;
    }
    CK_ULONG value = 0;
    std::copy_n(objectClass->second.begin(), sizeof value, reinterpret_cast<uint8_t*>(&value));
    return defaultValue(value, type);
}

}  // namespace vendor
