#pragma once

// The vocabulary that every layer compares with or writes out: object
// identifiers, key-store type ids, chip-type ids, PEM armour lines and the
// identifier of the key folder on the cards. Comparison with these texts is
// exact and case-sensitive; never match them by prefix ("rutoken_2" and
// "rutoken_2100" are different kinds of store).
//
// The texts are compile-time constants, so they exist before any static
// initialiser of any other source file reads them.

#include <string_view>

#include "common/bytes.h"

namespace oid {

// X.509 name attributes and certificate extensions.
inline constexpr std::string_view kSubjectKeyIdentifier = "2.5.29.14";
inline constexpr std::string_view kAuthorityKeyIdentifier = "2.5.29.35";
inline constexpr std::string_view kSubjectAltName = "2.5.29.17";
inline constexpr std::string_view kKnowledgeInformation = "2.5.4.2";
inline constexpr std::string_view kCommonName = "2.5.4.3";
inline constexpr std::string_view kSurname = "2.5.4.4";
inline constexpr std::string_view kSerialNumber = "2.5.4.5";
inline constexpr std::string_view kCountryName = "2.5.4.6";
inline constexpr std::string_view kLocalityName = "2.5.4.7";
inline constexpr std::string_view kStateOrProvinceName = "2.5.4.8";
inline constexpr std::string_view kStreetAddress = "2.5.4.9";
inline constexpr std::string_view kOrganizationName = "2.5.4.10";
inline constexpr std::string_view kOrganizationalUnitName = "2.5.4.11";
inline constexpr std::string_view kTitle = "2.5.4.12";
inline constexpr std::string_view kDescription = "2.5.4.13";
inline constexpr std::string_view kBusinessCategory = "2.5.4.15";
inline constexpr std::string_view kPostalAddress = "2.5.4.16";
inline constexpr std::string_view kPostalCode = "2.5.4.17";
inline constexpr std::string_view kPostOfficeBox = "2.5.4.18";
inline constexpr std::string_view kGivenName = "2.5.4.42";
inline constexpr std::string_view kPseudonym = "2.5.4.65";
inline constexpr std::string_view kEmailAddress = "1.2.840.113549.1.9.1";
inline constexpr std::string_view kUnstructuredName = "1.2.840.113549.1.9.2";
// Russian registration numbers: taxpayer number, the social insurance fund's
// registration number and subdivision code, the state registration numbers
// of a legal entity and of an individual entrepreneur, the insurance account
// number of a person.
inline constexpr std::string_view kInn = "1.2.643.3.131.1.1";
inline constexpr std::string_view kRnsFss = "1.2.643.3.141.1.1";
inline constexpr std::string_view kKpFss = "1.2.643.3.141.1.2";
inline constexpr std::string_view kOgrn = "1.2.643.100.1";
inline constexpr std::string_view kSnils = "1.2.643.100.3";
inline constexpr std::string_view kOgrnip = "1.2.643.100.5";

// GOST algorithms: signature keys, signature with digest, digests, ciphers.
inline constexpr std::string_view kGost3410_2001 = "1.2.643.2.2.19";
inline constexpr std::string_view kGost3410_2001WithGost3411_94 = "1.2.643.2.2.3";
inline constexpr std::string_view kGost3410_2012_256 = "1.2.643.7.1.1.1.1";
inline constexpr std::string_view kGost3410_2012_512 = "1.2.643.7.1.1.1.2";
// The arc of the 2012 signature algorithms.
inline constexpr std::string_view kGost3410_2012SignatureArc = "1.2.643.7.1.1.3";
inline constexpr std::string_view kGost3410_2012_256WithGost3411_2012_256 = "1.2.643.7.1.1.3.2";
inline constexpr std::string_view kGost3410_2012_512WithGost3411_2012_512 = "1.2.643.7.1.1.3.3";
inline constexpr std::string_view kGost3411_94 = "1.2.643.2.2.9";
inline constexpr std::string_view kGost3411_2012_256 = "1.2.643.7.1.1.2.2";
inline constexpr std::string_view kGost3411_2012_512 = "1.2.643.7.1.1.2.3";
inline constexpr std::string_view kGost28147_89 = "1.2.643.2.2.21";
// GOST R 34.12-2015 Magma (M) and Kuznyechik (K), their CTR-ACPKM-OMAC
// modes and KExp15 key wraps, the 2012 key agreements and the attribute that
// carries an envelope's content MAC.
inline constexpr std::string_view kGost3412_2015M = "1.2.643.7.1.1.5.1";
inline constexpr std::string_view kGost3412_2015K = "1.2.643.7.1.1.5.2";
inline constexpr std::string_view kMagmaCtrAcpkmOmac = "1.2.643.7.1.1.5.1.2";
inline constexpr std::string_view kKuznyechikCtrAcpkmOmac = "1.2.643.7.1.1.5.2.2";
inline constexpr std::string_view kMagmaKexp15 = "1.2.643.7.1.1.7.1.1";
inline constexpr std::string_view kKuznyechikKexp15 = "1.2.643.7.1.1.7.2.1";
inline constexpr std::string_view kAgreement2012_256 = "1.2.643.7.1.1.6.1";
inline constexpr std::string_view kAgreement2012_512 = "1.2.643.7.1.1.6.2";
inline constexpr std::string_view kContentMacAttribute = "1.2.643.7.1.0.6.1.1";

// GOST R 34.10 parameter sets (and the NIST P-256 curve that the 2001 keys
// may also use). The sets of each kind share the arc named ...Arc.
inline constexpr std::string_view kSecp256r1 = "1.2.840.10045.3.1.7";
inline constexpr std::string_view kGost3410_2001ParamSetArc = "1.2.643.2.2.35";
inline constexpr std::string_view kGost3410_2001XchParamSetArc = "1.2.643.2.2.36";
inline constexpr std::string_view kGost3410_2001TestParamSet = "1.2.643.2.2.35.0";
inline constexpr std::string_view kGost3410_2001CryptoProAParamSet = "1.2.643.2.2.35.1";
inline constexpr std::string_view kGost3410_2001CryptoProBParamSet = "1.2.643.2.2.35.2";
inline constexpr std::string_view kGost3410_2001CryptoProCParamSet = "1.2.643.2.2.35.3";
inline constexpr std::string_view kGost3410_2001CryptoProXchAParamSet = "1.2.643.2.2.36.0";
inline constexpr std::string_view kGost3410_2001CryptoProXchBParamSet = "1.2.643.2.2.36.1";
inline constexpr std::string_view kGost3410_12_256ParamSetArc = "1.2.643.7.1.2.1.1";
inline constexpr std::string_view kGost3410_12_256ParamSetA = "1.2.643.7.1.2.1.1.1";
inline constexpr std::string_view kGost3410_12_256ParamSetB = "1.2.643.7.1.2.1.1.2";
inline constexpr std::string_view kGost3410_12_256ParamSetC = "1.2.643.7.1.2.1.1.3";
inline constexpr std::string_view kGost3410_12_256ParamSetD = "1.2.643.7.1.2.1.1.4";
inline constexpr std::string_view kGost3410_12_512ParamSetArc = "1.2.643.7.1.2.1.2";
inline constexpr std::string_view kGost3410_12_512ParamSetTest = "1.2.643.7.1.2.1.2.0";
inline constexpr std::string_view kGost3410_12_512ParamSetA = "1.2.643.7.1.2.1.2.1";
inline constexpr std::string_view kGost3410_12_512ParamSetB = "1.2.643.7.1.2.1.2.2";
inline constexpr std::string_view kGost3410_12_512ParamSetC = "1.2.643.7.1.2.1.2.3";

// The other named curves of ECDSA keys: NIST P-192, P-224, P-384 and P-521.
inline constexpr std::string_view kSecp192r1 = "1.2.840.10045.3.1.1";
inline constexpr std::string_view kSecp224r1 = "1.3.132.0.33";
inline constexpr std::string_view kSecp384r1 = "1.3.132.0.34";
inline constexpr std::string_view kSecp521r1 = "1.3.132.0.35";

// GOST R 34.11-94 hash parameter sets, and the arc they share.
inline constexpr std::string_view kGost3411_94ParamSetArc = "1.2.643.2.2.30";
inline constexpr std::string_view kGost3411_94TestParamSet = "1.2.643.2.2.30.0";
inline constexpr std::string_view kGost3411_94CryptoProParamSet = "1.2.643.2.2.30.1";

// CMS content types and signed attributes.
inline constexpr std::string_view kCmsData = "1.2.840.113549.1.7.1";
inline constexpr std::string_view kCmsSignedData = "1.2.840.113549.1.7.2";
inline constexpr std::string_view kCmsEnvelopedData = "1.2.840.113549.1.7.3";
inline constexpr std::string_view kMessageDigest = "1.2.840.113549.1.9.4";
inline constexpr std::string_view kContentType = "1.2.840.113549.1.9.3";
inline constexpr std::string_view kSigningTime = "1.2.840.113549.1.9.5";
inline constexpr std::string_view kSigningCertificateV2 = "1.2.840.113549.1.9.16.2.47";
inline constexpr std::string_view kContentIdentifier = "1.2.840.113549.1.9.16.2.7";
inline constexpr std::string_view kContentReference = "1.2.840.113549.1.9.16.2.10";

// The subject's signing tool, a PKCS#10 extension.
inline constexpr std::string_view kSubjectSignTool = "1.2.643.100.111";

// Certificate extensions a certification request may ask for, and the
// request attribute that carries them.
inline constexpr std::string_view kExtensionRequest = "1.2.840.113549.1.9.14";
inline constexpr std::string_view kKeyUsage = "2.5.29.15";
inline constexpr std::string_view kExtendedKeyUsage = "2.5.29.37";
inline constexpr std::string_view kCertificatePolicies = "2.5.29.32";
inline constexpr std::string_view kBasicConstraints = "2.5.29.19";

// GOST 28147-89 parameter sets (S-box sets).
inline constexpr std::string_view kGost28147TestParamSet = "1.2.643.2.2.31.0";
inline constexpr std::string_view kGost28147CryptoProAParamSet = "1.2.643.2.2.31.1";
inline constexpr std::string_view kGost28147CryptoProBParamSet = "1.2.643.2.2.31.2";
inline constexpr std::string_view kGost28147CryptoProCParamSet = "1.2.643.2.2.31.3";
inline constexpr std::string_view kGost28147CryptoProDParamSet = "1.2.643.2.2.31.4";
inline constexpr std::string_view kGost28147ParamSetZ = "1.2.643.7.1.2.5.1.1";

// MD5, whose digests PKCS#1 v1.5 signatures may still carry.
inline constexpr std::string_view kMd5 = "1.2.840.113549.2.5";

// The SHA family; the SHA engine factory selects its engine by these.
inline constexpr std::string_view kSha1 = "1.3.14.3.2.26";
inline constexpr std::string_view kSha256 = "2.16.840.1.101.3.4.2.1";
inline constexpr std::string_view kSha384 = "2.16.840.1.101.3.4.2.2";
inline constexpr std::string_view kSha512 = "2.16.840.1.101.3.4.2.3";
inline constexpr std::string_view kSha224 = "2.16.840.1.101.3.4.2.4";

}  // namespace oid

// Key-store type ids: what a key store reports as its type and what the
// registry of crypto types, the store factories and the commands branch on.
namespace cryptotype {

inline constexpr std::string_view kUMarv2Key = "umarv2key";
inline constexpr std::string_view kRuToken = "rutoken";
inline constexpr std::string_view kRuToken2 = "rutoken_2";
inline constexpr std::string_view kRuToken2100 = "rutoken_2100";
inline constexpr std::string_view kRuToken3000 = "rutoken_3000";
inline constexpr std::string_view kRuToken3 = "rutoken_3";
inline constexpr std::string_view kRuToken3220 = "rutoken_3220";
inline constexpr std::string_view kMSKeyK = "mskey5";
inline constexpr std::string_view kKamvo = "kamvo";
inline constexpr std::string_view kJaCarta = "jacarta";
inline constexpr std::string_view kDorvel = "dorvel";
inline constexpr std::string_view kLumvex1 = "lumvex_1";
inline constexpr std::string_view kLumvex2 = "lumvex_2";
inline constexpr std::string_view kRuTokenPinPad = "rutoken_pinpad";
inline constexpr std::string_view kAntifraudTerminal = "antifraud_terminal";
inline constexpr std::string_view kCryptoTokenEP = "cryptokenep";
inline constexpr std::string_view kJaCarta2 = "jacarta_2";
inline constexpr std::string_view kCcom = "ccom";
inline constexpr std::string_view kCcom33 = "ccom33";
inline constexpr std::string_view kCcom34 = "ccom34";
inline constexpr std::string_view kCcom33_40_41 = "ccom33_40_41";
inline constexpr std::string_view kCcom341 = "ccom341";
inline constexpr std::string_view kCcom35 = "ccom35";
inline constexpr std::string_view kCrc = "crc";
inline constexpr std::string_view kCrc2 = "crc2";
inline constexpr std::string_view kAgava = "agava";
inline constexpr std::string_view kStd = "std";
inline constexpr std::string_view kCryptoPro = "cryptopro";
inline constexpr std::string_view kSignalCom = "signalcom";
inline constexpr std::string_view kViPNet = "vipnet";
inline constexpr std::string_view kMicrosoft = "microsoft";
inline constexpr std::string_view kMessagePro = "messagepro";
inline constexpr std::string_view kZembra = "qzm";

}  // namespace cryptotype

// Chip-type ids that hardware key stores report (the "chipType" of a
// key-store description).
namespace chiptype {

inline constexpr std::string_view kJaCartaGost = "JACARTA_GOST";
inline constexpr std::string_view kRuTokenEcp = "RUTOKEN_ECP";
inline constexpr std::string_view kRuTokenEcp2 = "RUTOKEN_ECP_2";
inline constexpr std::string_view kRuTokenEcp3 = "RUTOKEN_ECP_3";
inline constexpr std::string_view kMSKeyK = "MSKEY_K";
inline constexpr std::string_view kST19 = "ST19";
inline constexpr std::string_view kST23 = "ST23";
inline constexpr std::string_view kZembra = "ZEMBRA";

}  // namespace chiptype

// PEM armour of certificates and CRLs.
namespace pem {

inline constexpr std::string_view kCertificateBegin = "-----BEGIN CERTIFICATE-----";
inline constexpr std::string_view kCertificateEnd = "-----END CERTIFICATE-----";
inline constexpr std::string_view kCrlBegin = "-----BEGIN X509 CRL-----";
inline constexpr std::string_view kCrlEnd = "-----END X509 CRL-----";
// Certification requests, in the plain and in the "NEW" spelling.
inline constexpr std::string_view kRequestBegin = "-----BEGIN CERTIFICATE REQUEST-----";
inline constexpr std::string_view kRequestEnd = "-----END CERTIFICATE REQUEST-----";
inline constexpr std::string_view kNewRequestBegin = "-----BEGIN NEW CERTIFICATE REQUEST-----";
inline constexpr std::string_view kNewRequestEnd = "-----END NEW CERTIFICATE REQUEST-----";

}  // namespace pem

// The dedicated file under which the vendor's card, Rutoken and MS_KEY K keep
// their key files.
extern const Bytes keyFolderId;
