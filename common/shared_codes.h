#pragma once

// The numbers the deliverables exchange: the ids of the commands a page, the
// host or the control panel sends the signing library, the statuses its
// answers carry, and the results of the Kamvo module's chain check that the
// library turns into statuses. Each is named here once; the library, the
// host, the panel and the module read these names and never repeat the
// numbers.

#include <cstdint>

// The commands of transmit(). The pages reach most of them through a route
// (common/routes.h); the rest are for the host and the control panel.
namespace command_id {
// A request that carries a route instead of an id.
inline constexpr int32_t kFromRoute = 0;

// The session and the service.
inline constexpr int32_t kPing = 3;
inline constexpr int32_t kRefreshLanguage = 4;
inline constexpr int32_t kInfo = 5;
inline constexpr int32_t kUpdate = 9;
inline constexpr int32_t kOpenSession = 10;
inline constexpr int32_t kCloseSession = 11;
inline constexpr int32_t kGetProperties = 12;
inline constexpr int32_t kSetProperties = 13;
inline constexpr int32_t kOpenMulticlientSession = 14;
inline constexpr int32_t kSetUMarvMode = 16;
inline constexpr int32_t kResetAll = 17;
inline constexpr int32_t kCrashInfo = 18;
inline constexpr int32_t kSessionsInfo = 19;

// Key stores.
inline constexpr int32_t kKeyStorePinChange = 105;
inline constexpr int32_t kKeyStoreForget = 106;
inline constexpr int32_t kKeyStoreInfo = 108;
inline constexpr int32_t kKeyStoreCurrentSet = 109;
inline constexpr int32_t kKeyStoresList = 111;
inline constexpr int32_t kCspReadersList = 112;
inline constexpr int32_t kProviderReadersList = 113;
inline constexpr int32_t kInitRndByCharacters = 131;
inline constexpr int32_t kLumvexFontSize = 142;
inline constexpr int32_t kCryptoProContainerCreate = 160;

// Keys.
inline constexpr int32_t kKeysList = 120;
inline constexpr int32_t kKeyCurrentSet = 122;
inline constexpr int32_t kPublicKeyGet = 125;
inline constexpr int32_t kKeyForget = 126;
inline constexpr int32_t kKeyInfo = 127;
inline constexpr int32_t kKeysCreate = 130;
inline constexpr int32_t kKeyExternalIdSet = 132;
inline constexpr int32_t kKeyPasswordChange = 133;
inline constexpr int32_t kKeyAliasSet = 134;
inline constexpr int32_t kKeyDelete = 135;
inline constexpr int32_t kKeyByCertificate = 174;

// Signatures, digests and random bytes.
inline constexpr int32_t kRawSign = 139;
inline constexpr int32_t kSign = 143;
inline constexpr int32_t kGroupSign = 144;
inline constexpr int32_t kDigestInit = 145;
inline constexpr int32_t kDigestUpdate = 146;
inline constexpr int32_t kDigestFinal = 147;
inline constexpr int32_t kDigest = 148;
inline constexpr int32_t kRandomGet = 150;
inline constexpr int32_t kZembraConfirm = 153;
inline constexpr int32_t kSignVerify = 176;

// Crypto types, certificates and requests.
inline constexpr int32_t kPkcs7Parse = 149;
inline constexpr int32_t kCryptoTypesList = 151;
inline constexpr int32_t kCryptoTypeVersion = 155;
inline constexpr int32_t kRootCaImport = 156;
inline constexpr int32_t kRootCaFind = 157;
inline constexpr int32_t kCryptoTypeInfo = 158;
inline constexpr int32_t kCertificateImport = 170;
inline constexpr int32_t kCertificateDelete = 171;
inline constexpr int32_t kCertificatesList = 172;
inline constexpr int32_t kCertificateParse = 173;
inline constexpr int32_t kPkcs10Create = 175;
inline constexpr int32_t kPkcs10Sign = 179;
inline constexpr int32_t kCertificateVerify = 180;
inline constexpr int32_t kInstallToSystemStore = 181;
inline constexpr int32_t kCreateSelfSigned = 182;
inline constexpr int32_t kPkcs10Verify = 183;
inline constexpr int32_t kPkcs10Parse = 184;

// The desktop's windows.
inline constexpr int32_t kSelectFile = 200;
inline constexpr int32_t kSelectFolder = 201;
inline constexpr int32_t kShowCertificate = 202;
inline constexpr int32_t kSaveFile = 203;

// The file store.
inline constexpr int32_t kSaveFiles = 301;
inline constexpr int32_t kReadFiles = 302;
inline constexpr int32_t kFindFiles = 303;
inline constexpr int32_t kDeleteFiles = 304;
inline constexpr int32_t kPropertyValues = 305;

inline constexpr int32_t kEnvironment = 401;

// The certificates of the system's stores.
inline constexpr int32_t kX509List = 500;
inline constexpr int32_t kX509Sign = 501;
inline constexpr int32_t kX509Encrypt = 502;
inline constexpr int32_t kX509Decrypt = 503;
inline constexpr int32_t kX509Authenticate = 504;
}  // namespace command_id

// The statuses of the library's answers (BasicException::code()).
namespace status {
inline constexpr uint16_t kNoError = 0;
inline constexpr uint16_t kSessionOpenFailed = 100;
inline constexpr uint16_t kSessionUnknown = 101;
inline constexpr uint16_t kUnknownError = 200;
inline constexpr uint16_t kUnknownCommand = 201;
inline constexpr uint16_t kInvalidParam = 203;
inline constexpr uint16_t kInvalidFormat = 204;
inline constexpr uint16_t kEmptyData = 205;
inline constexpr uint16_t kSettingsStore = 501;
inline constexpr uint16_t kClientPropertyNotSet = 502;
inline constexpr uint16_t kFilesTooLarge = 503;
inline constexpr uint16_t kZipUnpack = 504;
inline constexpr uint16_t kZipPack = 505;
inline constexpr uint16_t kFileRead = 601;
inline constexpr uint16_t kFileWrite = 602;
inline constexpr uint16_t kFolderRead = 603;

// The crypto-provider commands: a standard exception no status below names
// is 300.
inline constexpr uint16_t kCryptoStdException = 300;
inline constexpr uint16_t kDeviceNotPresent = 301;
inline constexpr uint16_t kScardNoService = 302;
inline constexpr uint16_t kRndNotInitialized = 303;
inline constexpr uint16_t kRandom = 304;
inline constexpr uint16_t kCryptoCom = 306;
inline constexpr uint16_t kParamsUnsupported = 307;
inline constexpr uint16_t kParamsEmpty = 308;
inline constexpr uint16_t kParamsUnknown = 309;
inline constexpr uint16_t kPkcs9Attribute = 310;
inline constexpr uint16_t kParseCms = 311;
inline constexpr uint16_t kCryptoComLoad = 312;
inline constexpr uint16_t kCardIsFull = 313;
inline constexpr uint16_t kKeyBlocked = 314;
inline constexpr uint16_t kInvalidPassword = 315;
inline constexpr uint16_t kUnknownCryptoType = 316;
inline constexpr uint16_t kUnsupportedCryptoType = 317;
inline constexpr uint16_t kScard = 318;
inline constexpr uint16_t kInvalidTokenCpc = 319;
inline constexpr uint16_t kAlreadyInitializedTokenCpc = 320;
inline constexpr uint16_t kNoMemoryTokenCpc = 321;
// A device that failed, and a reader list that could not be read.
inline constexpr uint16_t kDevice = 322;
inline constexpr uint16_t kPinBlocked = 323;
inline constexpr uint16_t kNotImplemented = 324;
// The user said no or closed the window; the control panel stays silent.
inline constexpr uint16_t kCanceled = 325;
inline constexpr uint16_t kPinLength = 326;
inline constexpr uint16_t kGost3411 = 327;
inline constexpr uint16_t kGost28147Ctr = 328;
inline constexpr uint16_t kGost28147Mac = 329;
inline constexpr uint16_t kPrng = 330;
inline constexpr uint16_t kXmlParse = 331;
inline constexpr uint16_t kInvalidDevice = 332;
inline constexpr uint16_t kPkcs11 = 333;
inline constexpr uint16_t kUnknownAlgorithm = 334;
inline constexpr uint16_t kUnsupportedAlgorithm = 335;
inline constexpr uint16_t kEmptyKeyAlias = 336;
inline constexpr uint16_t kInvalidKeyAlias = 337;
inline constexpr uint16_t kKeyAliasExists = 338;
inline constexpr uint16_t kKeyIdAlreadySet = 339;
inline constexpr uint16_t kCapi = 340;
inline constexpr uint16_t kCryptoProLoad = 341;
inline constexpr uint16_t kViPNetLoad = 342;
inline constexpr uint16_t kCertificateNotFound = 343;
inline constexpr uint16_t kMesproLoad = 344;
inline constexpr uint16_t kMespro = 346;
inline constexpr uint16_t kKeyStoreNotSelected = 347;
inline constexpr uint16_t kSignalComLoad = 348;
inline constexpr uint16_t kGost2001Refused = 349;
inline constexpr uint16_t kOldFileKeyStore = 350;
inline constexpr uint16_t kOldKey = 351;
inline constexpr uint16_t kNotFileKeyStore = 352;
inline constexpr uint16_t kParamsIncompatible = 353;
inline constexpr uint16_t kPublicKeyEmpty = 354;
// 301 names the serial of a device that is not plugged in; 355 is the same
// when the serial is unknown.
inline constexpr uint16_t kDeviceNotFound = 355;
inline constexpr uint16_t kKeyNotFound = 366;
inline constexpr uint16_t kAsn1Decoding = 367;
inline constexpr uint16_t kX509Parse = 368;
inline constexpr uint16_t kGost3410 = 370;
inline constexpr uint16_t kGost3410Verify = 371;
inline constexpr uint16_t kPkcs11Load = 372;
inline constexpr uint16_t kParsePkcs10 = 373;
inline constexpr uint16_t kIncorrectSerialNumber = 374;
inline constexpr uint16_t kKeyNotSelected = 375;
inline constexpr uint16_t kZembraPackage = 376;
inline constexpr uint16_t kEmptyExtKeyId = 378;
inline constexpr uint16_t kKeyIdExists = 379;
inline constexpr uint16_t kPasswordChangeInCsp = 383;
inline constexpr uint16_t kVerifyCertDecode = 384;
inline constexpr uint16_t kVerifyCertValidity = 385;
inline constexpr uint16_t kVerifyCertSignature = 386;
inline constexpr uint16_t kVerifyCertCrlDecode = 387;
inline constexpr uint16_t kVerifyCertRevoked = 388;
inline constexpr uint16_t kVerifyCertMissed = 389;
inline constexpr uint16_t kInvalidKeyForPkcs10 = 391;
inline constexpr uint16_t kInvalidPkcs10Sign = 392;

// The host's own refusals, which the panel and the pages read beside the
// library's.
inline constexpr uint16_t kOtherUser = 102;
inline constexpr uint16_t kLibraryNotLoadable = 106;
inline constexpr uint16_t kTransmitFailed = 202;
inline constexpr uint16_t kForbiddenOrigin = 206;
// A host operation that failed: an update, a restart, the start of one of
// the host folder's programs.
inline constexpr uint16_t kHostOperationFailed = 207;
inline constexpr uint16_t kShuttingDown = 208;
}  // namespace status

// What the Kamvo module's KamvoPKCS11_VerifyCertificate returns when a
// certificate of the chain fails (a CK_RV of the vendor's range); the
// library answers each with the VerifyCert status of the same name.
namespace chain_result {
inline constexpr uint32_t kCertificateUndecodable = 0xA3A00002;
inline constexpr uint32_t kCertificateOutOfDate = 0xA3A00003;
inline constexpr uint32_t kCertificateBadSignature = 0xA3A00004;
inline constexpr uint32_t kRevocationListUndecodable = 0xA3A00005;
inline constexpr uint32_t kCertificateRevoked = 0xA3A00006;
inline constexpr uint32_t kIssuerNotFound = 0xA3A00007;
}  // namespace chain_result

// The vendor's other CK_RV that the library names: a module of the Kamvo
// family has no session handle left to give.
namespace vendor_result {
inline constexpr uint32_t kMaxHandleNumberReached = 0xA3A00008;
}  // namespace vendor_result
