#pragma once

// Every member name that the library, the host program and the control panel
// read from or write into a JSON document. Code names these constants and
// never spells a member name inline. Keys are compared byte for byte: a
// member that differs only in the case of a letter is a different member.
//
// The same text can be a key of several groups ("id", "type", "value" …);
// each group keeps its own constant, so a group reads as the document it
// describes.

#include <string_view>

namespace jsonkey {

// The host program's request body and reply. When the request ran the threat
// detector, "result" is an object of "result" and "addedInfo".
namespace envelope {
inline constexpr std::string_view kSessionId = "sessionId";
inline constexpr std::string_view kId = "id";
inline constexpr std::string_view kParams = "params";
inline constexpr std::string_view kAddedInfo = "addedInfo";
inline constexpr std::string_view kResult = "result";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kCode = "code";
inline constexpr std::string_view kMessage = "message";
inline constexpr std::string_view kData = "data";
inline constexpr std::string_view kWarning = "warning";
}  // namespace envelope

// The library information answer. "windows", "linux", "macosx" and
// "macosx-arm" are values of "osFamily".
namespace library_info {
inline constexpr std::string_view kName = "name";
inline constexpr std::string_view kVersion = "version";
inline constexpr std::string_view kType = "type";
inline constexpr std::string_view kOsFamily = "osFamily";
inline constexpr std::string_view kBit = "bit";
inline constexpr std::string_view kId = "id";
inline constexpr std::string_view kWindows = "windows";
inline constexpr std::string_view kLinux = "linux";
inline constexpr std::string_view kMacosx = "macosx";
inline constexpr std::string_view kMacosxArm = "macosx-arm";
inline constexpr std::string_view kMajor = "major";
inline constexpr std::string_view kMinor = "minor";
inline constexpr std::string_view kPatch = "patch";
inline constexpr std::string_view kBuild = "build";
}  // namespace library_info

// The crash information answer.
namespace crash_info {
inline constexpr std::string_view kCrashCount = "crashCount";
inline constexpr std::string_view kLastCrashDate = "lastCrashDate";
}  // namespace crash_info

// Opening a session and the session information.
namespace session {
inline constexpr std::string_view kRoot = "root";
inline constexpr std::string_view kHost = "host";
inline constexpr std::string_view kIsUMarv = "isUMarv";
inline constexpr std::string_view kCfcSessionId = "cfcSessionId";
inline constexpr std::string_view kPasswordPolicy = "passwordPolicy";
inline constexpr std::string_view kTime = "time";
}  // namespace session

// The members of a password policy.
namespace password_policy {
inline constexpr std::string_view kMinLength = "minLength";
inline constexpr std::string_view kMaxLength = "maxLength";
inline constexpr std::string_view kRegex = "regex";
inline constexpr std::string_view kUpperCase = "upperCase";
inline constexpr std::string_view kLowerCase = "lowerCase";
inline constexpr std::string_view kDigit = "digit";
inline constexpr std::string_view kSpecial = "special";
inline constexpr std::string_view kDuplicatedSymbols = "duplicatedSymbols";
inline constexpr std::string_view kPredefinedSequences = "predefinedSequences";
inline constexpr std::string_view kDuplicatedCombinations = "duplicatedCombinations";
inline constexpr std::string_view kSequences = "sequences";
inline constexpr std::string_view kSubstrLength = "substrLength";
}  // namespace password_policy

// Parameters of the crypto-provider commands.
namespace provider {
inline constexpr std::string_view kEncryptedPath = "encryptedPath";
inline constexpr std::string_view kCreateNewStore = "createNewStore";
inline constexpr std::string_view kNewKeyAlias = "newKeyAlias";
inline constexpr std::string_view kGroupDataForSign = "groupDataForSign";
inline constexpr std::string_view kRsaHashAlgorithms = "rsaHashAlgorithms";
inline constexpr std::string_view kCountBytes = "countBytes";
inline constexpr std::string_view kFilter = "filter";
inline constexpr std::string_view kKeystore = "keystore";
inline constexpr std::string_view kKeyInfo = "keyInfo";
inline constexpr std::string_view kDigest = "digest";
inline constexpr std::string_view kX509List = "x509List";
inline constexpr std::string_view kEncryptAlgorithmOid = "encryptAlgorithmOid";
inline constexpr std::string_view kDataForEncrypt = "dataForEncrypt";
inline constexpr std::string_view kDataForDecrypt = "dataForDecrypt";
inline constexpr std::string_view kAlgorithmOid = "algorithmOid";
inline constexpr std::string_view kCryptoType = "cryptoType";
inline constexpr std::string_view kCryptoName = "cryptoName";
inline constexpr std::string_view kCmsSign = "cmsSign";
inline constexpr std::string_view kPublicKey = "publicKey";
inline constexpr std::string_view kGost3410ParamsOid = "gost3410ParamsOid";
inline constexpr std::string_view kParamSet = "paramSet";
inline constexpr std::string_view kCertificates = "certificates";
inline constexpr std::string_view kCertificateProperties = "certificateProperties";
inline constexpr std::string_view kChallenge = "challenge";
inline constexpr std::string_view kCertificateChain = "certificateChain";
inline constexpr std::string_view kTrustedCertificates = "trustedCertificates";
inline constexpr std::string_view kCrls = "crls";
inline constexpr std::string_view kAddStoresWithErrors = "addStoresWithErrors";
}  // namespace provider

// The key-store description.
namespace keystore {
inline constexpr std::string_view kType = "type";
inline constexpr std::string_view kId = "id";
inline constexpr std::string_view kChipType = "chipType";
inline constexpr std::string_view kIsLumvexSignSupported = "isLumvexSignSupported";
inline constexpr std::string_view kIsUserPinLocked = "isUserPinLocked";
inline constexpr std::string_view kIsAdminPinLocked = "isAdminPinLocked";
inline constexpr std::string_view kIsUserPinDefault = "isUserPinDefault";
inline constexpr std::string_view kShortName = "shortName";
inline constexpr std::string_view kLoginRequired = "loginRequired";
inline constexpr std::string_view kError = "error";
}  // namespace keystore

// The key description and the public-key commands.
namespace key {
inline constexpr std::string_view kKeyAlias = "keyAlias";
inline constexpr std::string_view kSystemId = "systemId";
inline constexpr std::string_view kExternalKeyId = "externalKeyId";
inline constexpr std::string_view kSignAlgorithmOid = "signAlgorithmOid";
inline constexpr std::string_view kOid = "oid";
inline constexpr std::string_view kDigestAlgorithmOid = "digestAlgorithmOid";
inline constexpr std::string_view kAlgName = "algName";
inline constexpr std::string_view kOidName = "oidName";
inline constexpr std::string_view kDigestAlgorithmName = "digestAlgorithmName";
inline constexpr std::string_view kHasPassword = "hasPassword";
inline constexpr std::string_view kSize = "size";
inline constexpr std::string_view kPublicKeyFormat = "publicKeyFormat";
inline constexpr std::string_view kRaw = "raw";
inline constexpr std::string_view kSpki = "spki";
}  // namespace key

// The crypto-type description.
namespace crypto_type {
inline constexpr std::string_view kFullName = "fullName";
inline constexpr std::string_view kShortName = "shortName";
inline constexpr std::string_view kKeystoreProtocol = "keystoreProtocol";
inline constexpr std::string_view kChipType = "chipType";
inline constexpr std::string_view kKeystoreTypes = "keystoreTypes";
}  // namespace crypto_type

namespace rsa_public_key {
inline constexpr std::string_view kModulus = "modulus";
inline constexpr std::string_view kExponent = "exponent";
}  // namespace rsa_public_key

// The character-request exchange of the random-number initialisation.
namespace char_request {
inline constexpr std::string_view kCode = "code";
inline constexpr std::string_view kRequestedChar = "requestedChar";
inline constexpr std::string_view kCurrentCharNum = "currentCharNum";
}  // namespace char_request

// An attribute of a signing request or of a certificate request.
namespace attribute {
inline constexpr std::string_view kOid = "oid";
inline constexpr std::string_view kTag = "tag";
inline constexpr std::string_view kValue = "value";
}  // namespace attribute

// The font size of the trusted-display device.
namespace font_size {
inline constexpr std::string_view kFontSize = "fontSize";
}  // namespace font_size

// A CMS signing request.
namespace cms_sign {
inline constexpr std::string_view kAttributes = "attributes";
inline constexpr std::string_view kSignedAttributes = "signedAttributes";
inline constexpr std::string_view kAddSigningTime = "addSigningTime";
inline constexpr std::string_view kAddSigningCertificateV2 = "addSigningCertificateV2";
inline constexpr std::string_view kAddContentIdentifier = "addContentIdentifier";
inline constexpr std::string_view kCmsSign = "cmsSign";
inline constexpr std::string_view kDataForSign = "dataForSign";
inline constexpr std::string_view kComputeDigest = "computeDigest";
inline constexpr std::string_view kAddUserCertificate = "addUserCertificate";
inline constexpr std::string_view kCmsReferences = "cmsReferences";
inline constexpr std::string_view kAttached = "attached";
inline constexpr std::string_view kContent = "content";
inline constexpr std::string_view kSignerInfos = "signerInfos";
}  // namespace cms_sign

// The digest of a lent document ("dataForSign" as bytes) that the host
// computed while the document arrived: an object of the digest's algorithm
// OID, its parameter-set OID and the value as bytes. Only the host makes
// one, in process; it is never read from the text of a request.
namespace lent_digest {
inline constexpr std::string_view kMember = "dataForSignDigest";
inline constexpr std::string_view kAlgorithm = "algorithm";
inline constexpr std::string_view kParamSet = "paramSet";
inline constexpr std::string_view kValue = "value";
}  // namespace lent_digest

// A signature description.
namespace signature {
inline constexpr std::string_view kSerialNumber = "serialNumber";
// A parsed signer named by its key identifier rather than by issuer and
// serial number: that identifier.
inline constexpr std::string_view kSubjectKeyIdentifier = "subjectKeyIdentifier";
inline constexpr std::string_view kSignAlgorithmName = "signAlgorithmName";
inline constexpr std::string_view kDigestAlgorithmName = "digestAlgorithmName";
inline constexpr std::string_view kDigestAlgorithmOid = "digestAlgorithmOid";
inline constexpr std::string_view kSignature = "signature";
inline constexpr std::string_view kRsaHashAlgorithm = "rsaHashAlgorithm";
}  // namespace signature

// One entry of a certificate list.
namespace certificate_list {
inline constexpr std::string_view kSubjectName = "subjectName";
inline constexpr std::string_view kCertId = "certId";
inline constexpr std::string_view kCertType = "certType";
inline constexpr std::string_view kX509 = "x509";
inline constexpr std::string_view kKeyStoreType = "keyStoreType";
inline constexpr std::string_view kKeyStoreId = "keyStoreId";
}  // namespace certificate_list

// A subject name. "unstructedName" is spelled as the pages send it.
namespace subject_name {
inline constexpr std::string_view kSubjectDN = "subjectDN";
inline constexpr std::string_view kCountry = "country";
inline constexpr std::string_view kStateOrProvince = "stateOrProvince";
inline constexpr std::string_view kLocality = "locality";
inline constexpr std::string_view kOrganization = "organization";
inline constexpr std::string_view kOrganizationalUnit = "organizationalUnit";
inline constexpr std::string_view kTitle = "title";
inline constexpr std::string_view kCommonName = "commonName";
inline constexpr std::string_view kEmailAddress = "emailAddress";
inline constexpr std::string_view kSerialNumber = "serialNumber";
inline constexpr std::string_view kPseudonym = "pseudonym";
inline constexpr std::string_view kPostalAddress = "postalAddress";
inline constexpr std::string_view kUnstructedName = "unstructedName";
inline constexpr std::string_view kSurname = "surname";
inline constexpr std::string_view kGivenName = "givenName";
inline constexpr std::string_view kStreetAddress = "streetAddress";
inline constexpr std::string_view kInn = "inn";
inline constexpr std::string_view kRnsFss = "rnsFss";
inline constexpr std::string_view kKpFss = "kpFss";
inline constexpr std::string_view kOgrn = "ogrn";
inline constexpr std::string_view kSnils = "snils";
inline constexpr std::string_view kOgrnIp = "ogrnIp";
}  // namespace subject_name

// Certificate information.
namespace certificate_info {
inline constexpr std::string_view kVersion = "version";
inline constexpr std::string_view kSubject = "subject";
inline constexpr std::string_view kIssuer = "issuer";
inline constexpr std::string_view kNotBefore = "notBefore";
inline constexpr std::string_view kNotAfter = "notAfter";
inline constexpr std::string_view kSerialNumber = "serialNumber";
inline constexpr std::string_view kAlgName = "algName";
inline constexpr std::string_view kAlgOid = "algOid";
inline constexpr std::string_view kParamsName = "paramsName";
inline constexpr std::string_view kParamsOid = "paramsOid";
inline constexpr std::string_view kThumbprint = "thumbprint";
}  // namespace certificate_info

namespace certificate_request {
inline constexpr std::string_view kCertificateRequest = "certificateRequest";
inline constexpr std::string_view kCertificateRequestInfo = "certificateRequestInfo";
inline constexpr std::string_view kCertificateRequestParams = "certificateRequestParams";
}  // namespace certificate_request

// Certificate and certificate-request extensions.
namespace extensions {
inline constexpr std::string_view kExtensions = "extensions";
inline constexpr std::string_view kCritical = "critical";
inline constexpr std::string_view kKeyUsage = "keyUsage";
inline constexpr std::string_view kDigitalSignature = "digitalSignature";
inline constexpr std::string_view kNonRepudiation = "nonRepudiation";
inline constexpr std::string_view kKeyEncipherment = "keyEncipherment";
inline constexpr std::string_view kDataEncipherment = "dataEncipherment";
inline constexpr std::string_view kKeyAgreement = "keyAgreement";
inline constexpr std::string_view kKeyCertSign = "keyCertSign";
inline constexpr std::string_view kCRLSign = "cRLSign";
inline constexpr std::string_view kEncipherOnly = "encipherOnly";
inline constexpr std::string_view kDecipherOnly = "decipherOnly";
inline constexpr std::string_view kEncodeTypeDer = "encodeTypeDer";
inline constexpr std::string_view kCertificatePolicy = "certificatePolicy";
inline constexpr std::string_view kIncludeSubjSignTool = "includeSubjSignTool";
inline constexpr std::string_view kOids = "oids";
inline constexpr std::string_view kOid = "oid";
inline constexpr std::string_view kBasicConstraints = "basicConstraints";
inline constexpr std::string_view kIsCa = "isCa";
inline constexpr std::string_view kExtendedKeyUsage = "extendedKeyUsage";
inline constexpr std::string_view kCustomExtensions = "customExtensions";
inline constexpr std::string_view kValue = "value";
}  // namespace extensions

// A file of the file-store commands.
namespace file_entry {
inline constexpr std::string_view kName = "name";
inline constexpr std::string_view kSize = "size";
inline constexpr std::string_view kData = "data";
inline constexpr std::string_view kSign = "sign";
inline constexpr std::string_view kArchive = "archive";
}  // namespace file_entry

// Byte parameters and results: "format" names the encoding, the other three
// are its values.
namespace byte_format {
inline constexpr std::string_view kFormat = "format";
inline constexpr std::string_view kHex = "hex";
inline constexpr std::string_view kBase64 = "base64";
inline constexpr std::string_view kBase64UrlSafe = "base64UrlSafe";
}  // namespace byte_format

// The dialog commands; "text" and "pattern" are the members of one entry of
// "filters".
namespace dialog {
inline constexpr std::string_view kData = "data";
inline constexpr std::string_view kPath = "path";
inline constexpr std::string_view kEncrypted = "encrypted";
inline constexpr std::string_view kText = "text";
inline constexpr std::string_view kPattern = "pattern";
inline constexpr std::string_view kFileMustExist = "fileMustExist";
inline constexpr std::string_view kTitle = "title";
inline constexpr std::string_view kFilters = "filters";
inline constexpr std::string_view kAddData = "addData";
inline constexpr std::string_view kRootFolder = "rootFolder";
inline constexpr std::string_view kDefaultName = "defaultName";
inline constexpr std::string_view kSaveMode = "saveMode";
inline constexpr std::string_view kOverwritePrompt = "overwritePrompt";
}  // namespace dialog

// The file store and its remembered properties.
namespace file_store {
inline constexpr std::string_view kPropertyKey = "propertyKey";
inline constexpr std::string_view kPropertyValue = "propertyValue";
inline constexpr std::string_view kPropertiesKeys = "propertiesKeys";
inline constexpr std::string_view kZipArchive = "zipArchive";
inline constexpr std::string_view kEntries = "entries";
inline constexpr std::string_view kMaxTotalSize = "maxTotalSize";
inline constexpr std::string_view kWithFolders = "withFolders";
}  // namespace file_store

// The property routes and the per-user settings store.
namespace properties {
inline constexpr std::string_view kKey = "key";
inline constexpr std::string_view kValue = "value";
inline constexpr std::string_view kProperties = "properties";
inline constexpr std::string_view kKeys = "keys";
}  // namespace properties

// The threat detector. The host program reads the detector command ids of a
// request from the member "1" of "addedInfo", beside a member "2" that holds
// "1.1". These digit texts are member names, not numbers.
namespace detector {
inline constexpr std::string_view kCommandIds = "commandIds";
inline constexpr std::string_view kAddedInfoCommandIds = "1";
inline constexpr std::string_view kAddedInfo2 = "2";
inline constexpr std::string_view kAddedInfo2Value = "1.1";
inline constexpr std::string_view kError = "ERROR";
}  // namespace detector

// The environment description of the detector. The library neither reads nor
// writes these; the short names mix the cases on purpose.
namespace environment {
inline constexpr std::string_view kCompName = "compName";
inline constexpr std::string_view kUserName = "userName";
inline constexpr std::string_view kLocalIp = "localIp";
inline constexpr std::string_view kMacs = "macs";
inline constexpr std::string_view kType = "type";
inline constexpr std::string_view kVersion = "version";
inline constexpr std::string_view kBitness = "bitness";
inline constexpr std::string_view kIsAdmin = "isAdmin";
inline constexpr std::string_view kDFP = "DFP";
inline constexpr std::string_view kODFP = "oDFP";
inline constexpr std::string_view kIsServer = "isServer";
inline constexpr std::string_view kServicePack = "servicePack";
inline constexpr std::string_view kLI = "lI";
inline constexpr std::string_view kIR = "iR";
inline constexpr std::string_view kRA = "rA";
inline constexpr std::string_view kPN = "pN";
inline constexpr std::string_view kPI = "pI";
inline constexpr std::string_view kPPI = "pPI";
inline constexpr std::string_view kNW = "nW";
inline constexpr std::string_view kLP = "lP";
inline constexpr std::string_view kRP = "rP";
inline constexpr std::string_view kST = "sT";
inline constexpr std::string_view kIVM = "iVM";
inline constexpr std::string_view kIDP = "iDP";
inline constexpr std::string_view kIIV = "iIV";
inline constexpr std::string_view k1 = "1";
inline constexpr std::string_view k2 = "2";
inline constexpr std::string_view k3 = "3";
inline constexpr std::string_view kWS = "wS";
inline constexpr std::string_view kUS = "uS";
inline constexpr std::string_view kAN = "aN";
inline constexpr std::string_view kAS = "aS";
inline constexpr std::string_view kFN = "fN";
inline constexpr std::string_view kFS = "fS";
inline constexpr std::string_view kUAS = "uAS";
inline constexpr std::string_view kASS = "aSS";
}  // namespace environment

}  // namespace jsonkey
