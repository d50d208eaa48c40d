/*
 * Turns the 32-bit error values of CryptoAPI calls into exceptions and into SDK names. throwError
 * first tries the values that have a class of their own, then the ASN.1 values, and raises a plain
 * Error for the rest, with the text plainMessageCode picks. codeName is a separate path, a lookup
 * in a table of consecutive values, and Error::codeName runs it on the stored value. The two paths
 * share no table, so a value can have a name and still get the fallback text: 0x80092005 is
 * CRYPT_E_EXISTS by name and CAPI-000017 by message.
 */
#include "signer/csp/capi_errors.h"

#include <array>
#include <string_view>

#include "common/message_catalog.h"
#include "pki/der.h"
#include "pki/x509_errors.h"

namespace capi {
namespace {

// A run of consecutive error values and their SDK names; an empty name is a
// value the SDK leaves unnamed.
struct NameRange {
    uint32_t first;
    // A name's position is its offset from first, so removing or inserting one shifts the meaning
    // of all names behind it. A gap inside a run has to be held open by an empty string.
    std::initializer_list<std::string_view> names;
};

// The table is built on the first call and shared afterwards, so the returned reference stays
// valid. Runs must not overlap, because codeName stops at the first one that holds the value.
const std::array<NameRange, 11>& nameRanges() {
    // The size is fixed at 11 here and in the return type, so one more run means raising both. The
    // last entry has no names and therefore matches no value.
    static const std::array<NameRange, 11> ranges{{
        {0x80090001u,
         {"NTE_BAD_UID",
          "NTE_BAD_HASH",
          "NTE_BAD_KEY",
          "NTE_BAD_LEN",
          "NTE_BAD_DATA",
          "NTE_BAD_SIGNATURE",
          "NTE_BAD_VER",
          "NTE_BAD_ALGID",
          "NTE_BAD_FLAGS",
          "NTE_BAD_TYPE",
          "NTE_BAD_KEY_STATE",
          "NTE_BAD_HASH_STATE",
          "NTE_NO_KEY",
          "NTE_NO_MEMORY",
          "NTE_EXISTS",
          "NTE_PERM",
          "NTE_NOT_FOUND",
          "NTE_DOUBLE_ENCRYPT",
          "NTE_BAD_PROVIDER",
          "NTE_BAD_PROV_TYPE",
          "NTE_BAD_PUBLIC_KEY",
          "NTE_BAD_KEYSET",
          "NTE_PROV_TYPE_NOT_DEF",
          "NTE_PROV_TYPE_ENTRY_BAD",
          "NTE_KEYSET_NOT_DEF",
          "NTE_KEYSET_ENTRY_BAD",
          "NTE_PROV_TYPE_NO_MATCH",
          "NTE_SIGNATURE_FILE_BAD",
          "NTE_PROVIDER_DLL_FAIL",
          "NTE_PROV_DLL_NOT_FOUND",
          "NTE_BAD_KEYSET_PARAM",
          "NTE_FAIL",
          "NTE_SYS_ERR",
          "NTE_SILENT_CONTEXT",
          "NTE_TOKEN_KEYSET_STORAGE_FULL",
          "NTE_TEMPORARY_PROFILE",
          "NTE_FIXEDPARAMETER",
          "",
          "NTE_INVALID_PARAMETER",
          "",
          "NTE_NOT_SUPPORTED"}},
        {0x80091001u,
         {"CRYPT_E_MSG_ERROR", "CRYPT_E_UNKNOWN_ALGO", "CRYPT_E_OID_FORMAT",
          "CRYPT_E_INVALID_MSG_TYPE", "CRYPT_E_UNEXPECTED_ENCODING", "CRYPT_E_AUTH_ATTR_MISSING",
          "CRYPT_E_HASH_VALUE", "CRYPT_E_INVALID_INDEX", "CRYPT_E_ALREADY_DECRYPTED",
          "CRYPT_E_NOT_DECRYPTED", "CRYPT_E_RECIPIENT_NOT_FOUND", "CRYPT_E_CONTROL_TYPE",
          "CRYPT_E_ISSUER_SERIALNUMBER", "CRYPT_E_SIGNER_NOT_FOUND", "CRYPT_E_ATTRIBUTES_MISSING",
          "CRYPT_E_STREAM_MSG_NOT_READY", "CRYPT_E_STREAM_INSUFFICIENT_DATA"}},
        {0x80092001u,
         {"CRYPT_E_BAD_LEN",
          "CRYPT_E_BAD_ENCODE",
          "CRYPT_E_FILE_ERROR",
          "CRYPT_E_NOT_FOUND",
          "CRYPT_E_EXISTS",
          "CRYPT_E_NO_PROVIDER",
          "CRYPT_E_SELF_SIGNED",
          "CRYPT_E_DELETED_PREV",
          "CRYPT_E_NO_MATCH",
          "CRYPT_E_UNEXPECTED_MSG_TYPE",
          "CRYPT_E_NO_KEY_PROPERTY",
          "CRYPT_E_NO_DECRYPT_CERT",
          "CRYPT_E_BAD_MSG",
          "CRYPT_E_NO_SIGNER",
          "CRYPT_E_PENDING_CLOSE",
          "CRYPT_E_REVOKED",
          "CRYPT_E_NO_REVOCATION_DLL",
          "CRYPT_E_NO_REVOCATION_CHECK",
          "CRYPT_E_REVOCATION_OFFLINE",
          "CRYPT_E_NOT_IN_REVOCATION_DATABASE"}},
        {0x80092020u,
         {"CRYPT_E_INVALID_NUMERIC_STRING", "CRYPT_E_INVALID_PRINTABLE_STRING",
          "CRYPT_E_INVALID_IA5_STRING", "CRYPT_E_INVALID_X500_STRING", "CRYPT_E_NOT_CHAR_STRING",
          "CRYPT_E_FILERESIZED", "CRYPT_E_SECURITY_SETTINGS", "CRYPT_E_NO_VERIFY_USAGE_DLL",
          "CRYPT_E_NO_VERIFY_USAGE_CHECK", "CRYPT_E_VERIFY_USAGE_OFFLINE", "CRYPT_E_NOT_IN_CTL",
          "CRYPT_E_NO_TRUSTED_SIGNER", "CRYPT_E_MISSING_PUBKEY_PARA"}},
        {0x80093000u, {"CRYPT_E_OSS_ERROR"}},
        {0x80093100u,
         {"CRYPT_E_ASN1_ERROR", "CRYPT_E_ASN1_INTERNAL", "CRYPT_E_ASN1_EOD", "CRYPT_E_ASN1_CORRUPT",
          "CRYPT_E_ASN1_LARGE", "CRYPT_E_ASN1_CONSTRAINT", "CRYPT_E_ASN1_MEMORY",
          "CRYPT_E_ASN1_OVERFLOW", "CRYPT_E_ASN1_BADPDU", "CRYPT_E_ASN1_BADARGS",
          "CRYPT_E_ASN1_BADREAL", "CRYPT_E_ASN1_BADTAG", "CRYPT_E_ASN1_CHOICE", "CRYPT_E_ASN1_RULE",
          "CRYPT_E_ASN1_UTF8"}},
        {0x80093133u, {"CRYPT_E_ASN1_PDU_TYPE", "CRYPT_E_ASN1_NYI"}},
        {0x80093201u, {"CRYPT_E_ASN1_EXTENDED", "CRYPT_E_ASN1_NOEOD"}},
        {0x80100001u,
         {"SCARD_F_INTERNAL_ERROR",
          "SCARD_E_CANCELLED",
          "SCARD_E_INVALID_HANDLE",
          "SCARD_E_INVALID_PARAMETER",
          "SCARD_E_INVALID_TARGET",
          "SCARD_E_NO_MEMORY",
          "SCARD_F_WAITED_TOO_LONG",
          "SCARD_E_INSUFFICIENT_BUFFER",
          "SCARD_E_UNKNOWN_READER",
          "SCARD_E_TIMEOUT",
          "SCARD_E_SHARING_VIOLATION",
          "SCARD_E_NO_SMARTCARD",
          "SCARD_E_UNKNOWN_CARD",
          "SCARD_E_CANT_DISPOSE",
          "SCARD_E_PROTO_MISMATCH",
          "SCARD_E_NOT_READY",
          "SCARD_E_INVALID_VALUE",
          "SCARD_E_SYSTEM_CANCELLED",
          "SCARD_F_COMM_ERROR",
          "SCARD_F_UNKNOWN_ERROR",
          "SCARD_E_INVALID_ATR",
          "SCARD_E_NOT_TRANSACTED",
          "SCARD_E_READER_UNAVAILABLE",
          "SCARD_P_SHUTDOWN",
          "SCARD_E_PCI_TOO_SMALL",
          "SCARD_E_READER_UNSUPPORTED",
          "SCARD_E_DUPLICATE_READER",
          "SCARD_E_CARD_UNSUPPORTED",
          "SCARD_E_NO_SERVICE",
          "SCARD_E_SERVICE_STOPPED",
          "SCARD_E_UNEXPECTED",
          "SCARD_E_ICC_INSTALLATION",
          "SCARD_E_ICC_CREATEORDER",
          "SCARD_E_UNSUPPORTED_FEATURE",
          "SCARD_E_DIR_NOT_FOUND",
          "SCARD_E_FILE_NOT_FOUND",
          "SCARD_E_NO_DIR",
          "SCARD_E_NO_FILE",
          "SCARD_E_NO_ACCESS",
          "SCARD_E_WRITE_TOO_MANY",
          "SCARD_E_BAD_SEEK",
          "SCARD_E_INVALID_CHV",
          "SCARD_E_UNKNOWN_RES_MNG",
          "SCARD_E_NO_SUCH_CERTIFICATE",
          "SCARD_E_CERTIFICATE_UNAVAILABLE",
          "SCARD_E_NO_READERS_AVAILABLE",
          "SCARD_E_COMM_DATA_LOST"}},
        {0x80100065u,
         {"SCARD_W_UNSUPPORTED_CARD", "SCARD_W_UNRESPONSIVE_CARD", "SCARD_W_UNPOWERED_CARD",
          "SCARD_W_RESET_CARD", "SCARD_W_REMOVED_CARD", "SCARD_W_SECURITY_VIOLATION",
          "SCARD_W_WRONG_CHV", "SCARD_W_CHV_BLOCKED", "SCARD_W_EOF", "SCARD_W_CANCELLED_BY_USER"}},
        {0, {}},
    }};
    return ranges;
}

// The plain errors whose value has a message code of its own.
const char* plainMessageCode(uint32_t code) {
    // The values that throwError turns into their own classes are absent, because they never get
    // this far; a case for one of them here would have no effect.
    switch (code) {
        case 0x80090005u:
            return "CAPI-000008";
        case 0x8009000Au:
            return "CAPI-000009";
        case 0x8009001Au:
            return "CAPI-000010";
        case 0x8009001Du:
            return "CAPI-000011";
        case 0x8009001Fu:
            return "CAPI-000012";
        case 0x80092004u:
            return "CAPI-000013";
        case 0x8009200Cu:
            return "CAPI-000014";
        case 0x8009100Bu:
            return "CAPI-000015";
        // The small decimal values are Win32 system errors, which GetLastError can give as well as
        // the 0x8009 and 0x8010 values.
        case 2:
            return "CAPI-000016";
        case 87:
            return "CAPI-000018";
        case 126:
            return "CAPI-000019";
        case 0x80090016u:
            return "CAPI-000021";
        case 0x8009000Fu:
            return "CAPI-000025";
        case 0x80090023u:
            return "CAPI-000026";
        case 0x8009200Bu:
            return "CAPI-000027";
        case 0x8010006Bu:
            return "CAPI-000028";
        case 0x8010006Cu:
            return "CAPI-000029";
        // Two values share one text, but the Error keeps the value it was raised with. codeName
        // still tells them apart: 0x8010006E is SCARD_W_CANCELLED_BY_USER, while 1223 is in no run
        // and gives UNKNOWN.
        case 1223:
        case 0x8010006Eu:
            return "CAPI-000030";
        case 5:
        case 0x80090010u:
            return "CAPI-000031";
        // The fallback takes every other value, 0 included, so a plain Error is never left without
        // a message code.
        default:
            return "CAPI-000017";
    }
}

// The bounds repeat the ASN.1 runs of nameRanges: 15 names from 0x80093100 to 0x8009310E, then two
// pairs. A value added there must be added here too, or throwError raises a plain Error for it.
// 0x80093000, CRYPT_E_OSS_ERROR, is outside and stays a plain Error.
bool isAsn1Error(uint32_t code) {
    return (code >= 0x80093100u && code <= 0x8009310Eu) || code == 0x80093133u ||
           code == 0x80093134u || code == 0x80093201u || code == 0x80093202u;
}

}  // namespace

// The text is looked up now and copied into a string, so what() only hands out a pointer and a
// later change of language does not alter an exception already raised.
Error::Error(uint32_t code, const char* messageCode)
    : code_(code), message_(capiMessages.text(messageCode)) {}

std::string Error::codeName() const {
    // The namespace has to be spelled out: inside the class, a bare codeName would find this
    // member, which takes no argument.
    return capi::codeName(code_);
}

std::string codeName(uint32_t code) {
    for (const auto& range : nameRanges()) {
        // The first test keeps the unsigned subtraction from wrapping. 0x80090006 has offset 5 and
        // gives the sixth name, NTE_BAD_SIGNATURE; 0x80091012 has offset 17 in a run of 17 names,
        // so it matches nothing.
        if (code >= range.first && code - range.first < range.names.size()) {
            const std::string_view name = range.names.begin()[code - range.first];
            // A gap inside a run answers like a value outside the runs: 0x80090026 is offset 37,
            // an empty name.
            return name.empty() ? "UNKNOWN" : std::string(name);
        }
    }
    return "UNKNOWN";
}

void throwError(uint32_t code) {
    // Every path ends in a throw, as the [[noreturn]] declaration requires. Even 0 raises a plain
    // Error, so call this only after a call has failed.
    switch (code) {
        case 0x80090017u:
            // The class supplies its own value and message code, so the case label here and the
            // value in the header must be kept equal.
            throw ProvTypeNotDef();
        case 0x80090006u:
            throw WrongSign();
        case 0x8009000Du:
            throw NoKey();
        case 0x80090019u:
            throw NoContainer();
        case 0x80090022u:
            throw SilentContext();
        case 0x8010002Cu:
            throw NoCertificate();
        case 0x80090011u:
            throw NoObject();
        case 0x80091002u:
            // Built without the value, as is Asn1DecodingError below, unlike the Error classes,
            // which carry it in code().
            throw UnknownAlgorithm();
        default:
            break;
    }
    if (isAsn1Error(code)) {
        throw Asn1DecodingError();
    }
    throw Error(code, plainMessageCode(code));
}

}  // namespace capi
