/*
 * Sorts a thrown exception into the numbered error a page receives. cryptoCommandError rethrows
 * the captured exception and lets a ladder of catch clauses pick the status; small helpers build
 * the error from what() and, where there is one, a detail such as a path, an oid or a code in hex.
 * Failed commands arrive from CryptoProviderCommand::errorForCaller, which afterwards seals paths
 * the caller may not see, so texts are passed on in full here. The order of the clauses is part of
 * the result.
 */
#include "signer/commands/crypto_command_status.h"

#include <new>
#include <stdexcept>
#include <string_view>

#include "common/command_params.h"
#include "common/filesys.h"
#include "common/message_catalog.h"
#include "common/random.h"
#include "common/shared_codes.h"
#include "pki/cms_errors.h"
#include "pki/crypto/icrypto_errors.h"
#include "pki/der.h"
#include "pki/pkcs9_attributes.h"
#include "pki/x509_errors.h"
#include "signer/csp/capi_errors.h"
#include "signer/provider/signed_attributes.h"
#include "signer/records/crypto_types.h"
#include "signer/records/provider_errors.h"

namespace {

BasicException plain(uint16_t code, const std::exception& error, std::string_view details = {}) {
    return BasicException(code, error.what(), details);
}

// The path travels in the clear in the details; CryptoProviderCommand::withoutPaths later searches
// message and details alike and replaces the paths it knows of for callers that may not see them.
BasicException fileError(uint16_t code, const filesys::FileIOError& error) {
    return BasicException(code, error.what(), error.path());
}

// Attempts-left counts of 16 and more are what a store reports when it does
// not count; the page is then told nothing about attempts.
constexpr int kUncountedAttempts = 16;

std::string attemptsDetails(int attemptsLeft) {
    return attemptsLeft == kUncountedAttempts ? std::string() : std::to_string(attemptsLeft);
}

// rfind with position 0 tests only the start of the name: "CKR_PIN_INCORRECT" is returned as it
// is, while a name without the prefix gives way to the return value in hex, cut to its low 32
// bits.
std::string pkcs11Details(const pkcs11::Exception& error) {
    std::string name = error.name();
    return name.rfind("CKR_", 0) == 0 ? name : hexCode(static_cast<uint32_t>(error.rv()));
}

}  // namespace

// The serial is not always a device's number: selectKeyStoreFromParams passes the resolved store
// id, which can be a path on disk. That is why reportDeviceNotFound runs the result through
// withoutPaths before storing it.
BasicException deviceNotFoundError(const std::string& serial) {
    if (serial.empty()) {
        return BasicException(status::kDeviceNotFound, libraryMessages.text("QS-008006"));
    }
    return BasicException(status::kDeviceNotPresent,
                          libraryMessages.formatText("QS-008005", serial), serial);
}

// The first matching clause wins, so a new error class needs its clause above those of its bases.
// Everything handed to plain() is a std::exception, and a clause below the one for std::exception
// would never see it. PinRequired and PasswordRequired have no clause because run() answers them
// with a prompt. An exception thrown while a clause builds its error is not caught by its
// neighbours and leaves the function.
BasicException cryptoCommandError(const std::exception_ptr& error) {
    using namespace status;
    try {
        // error must hold an exception; rethrowing a null exception_ptr is undefined.
        std::rethrow_exception(error);
    } catch (const BasicException& e) {
        // An error that already carries a status keeps it, so this clause comes first. Of a
        // derived class only the BasicException part is returned.
        return e;
    } catch (const DeviceNotFound& e) {
        return deviceNotFoundError(e.text());
    } catch (const ScardNoService& e) {
        return plain(kScardNoService, e);
    } catch (const CryptoComLoadError& e) {
        return plain(kCryptoComLoad, e);
    } catch (const UnknownCryptoType& e) {
        return plain(kUnknownCryptoType, e);
    } catch (const UnsupportedCryptoType& e) {
        return plain(kUnsupportedCryptoType, e, e.cryptoType());
    } catch (const CardIsFull& e) {
        return plain(kCardIsFull, e);
    } catch (const PinBlocked& e) {
        return plain(kPinBlocked, e);
    } catch (const KeyBlocked& e) {
        return plain(kKeyBlocked, e);
    } catch (const InvalidPassword& e) {
        return plain(kInvalidPassword, e, attemptsDetails(e.attemptsLeft()));
    } catch (const FunctionNotImplemented& e) {
        return plain(kNotImplemented, e);
    } catch (const FunctionCanceled& e) {
        // askForPin and askForKeyPassword wrap a cancelled prompt in an exception_ptr and call
        // this function directly, so a cancelled dialog gets the same status as a cancelled
        // operation.
        return plain(kCanceled, e);
    } catch (const PinLengthRange& e) {
        return plain(kPinLength, e);
    } catch (const qs::GetRandomError& e) {
        return plain(kRandom, e);
    } catch (const ScardException& e) {
        // The cast keeps the bits of a negative code: -1 reaches hexCode as 4294967295.
        return plain(kScard, e, hexCode(static_cast<uint32_t>(e.code())));
    } catch (const DeviceError& e) {
        return plain(kDevice, e, hexCode(e.statusWord()));
    } catch (const CryptoComError& e) {
        // Only the low 16 bits are reported: 0x12345 would reach hexCode as 0x2345.
        return plain(kCryptoCom, e, hexCode(static_cast<uint16_t>(e.code())));
    } catch (const Gost3410ECParamsUnsupported& e) {
        return plain(kParamsUnsupported, e, e.paramsOid());
    } catch (const Gost3410ECParamsEmpty& e) {
        return plain(kParamsEmpty, e);
    } catch (const Gost3410ECParamsUnknown& e) {
        return plain(kParamsUnknown, e);
    } catch (const Gost3410ECParamsIncompatible& e) {
        return plain(kParamsIncompatible, e);
    } catch (const IncorrectPKCS9Attribute& e) {
        return plain(kPkcs9Attribute, e);
    } catch (const ParseCmsContainerError& e) {
        return plain(kParseCms, e);
    } catch (const pkcs11::Exception& e) {
        return plain(kPkcs11, e, pkcs11Details(e));
    } catch (const Pkcs11LoadError& e) {
        return plain(kPkcs11Load, e);
    } catch (const icrypto::Gost3411Error& e) {
        return plain(kGost3411, e);
    } catch (const icrypto::Gost28147CTRError& e) {
        return plain(kGost28147Ctr, e);
    } catch (const icrypto::Gost28147MACError& e) {
        return plain(kGost28147Mac, e);
    } catch (const icrypto::PrngError& e) {
        return plain(kPrng, e);
    } catch (const icrypto::Gost3410Error& e) {
        return plain(kGost3410, e);
    } catch (const icrypto::Gost3410VerifyError& e) {
        return plain(kGost3410Verify, e);
    } catch (const XMLParseError& e) {
        return plain(kXmlParse, e);
    } catch (const InvalidDevice& e) {
        return plain(kInvalidDevice, e);
    } catch (const KeyStoreNotSelected& e) {
        return plain(kKeyStoreNotSelected, e);
    } catch (const OldVersionKeyError& e) {
        return plain(kOldKey, e);
    } catch (const NotFileKeyStoreError& e) {
        // errorForCaller gives this same status to any failure it recognises as a chosen file that
        // is no key store, whatever clause matched here.
        return plain(kNotFileKeyStore, e);
    } catch (const OldVersionFileKeyStoreError& e) {
        return plain(kOldFileKeyStore, e);
    } catch (const KeyNotSelected& e) {
        return plain(kKeyNotSelected, e);
    } catch (const EmptyExtKeyId& e) {
        return plain(kEmptyExtKeyId, e);
    } catch (const KeyIdAlreadyExist& e) {
        return plain(kKeyIdExists, e);
    } catch (const EmptyKeyAlias& e) {
        return plain(kEmptyKeyAlias, e);
    } catch (const InvalidKeyAlias& e) {
        return plain(kInvalidKeyAlias, e);
    } catch (const KeyAliasAlreadyExist& e) {
        return plain(kKeyAliasExists, e);
    } catch (const KeyIdAlreadySet& e) {
        return plain(kKeyIdAlreadySet, e);
    } catch (const UnknownAlgorithm& e) {
        return plain(kUnknownAlgorithm, e);
    } catch (const UnsupportedAlgorithm& e) {
        return plain(kUnsupportedAlgorithm, e, e.algorithm());
    } catch (const KeyNotFound& e) {
        return plain(kKeyNotFound, e);
    } catch (const filesys::ReadFolderError& e) {
        return fileError(kFolderRead, e);
    } catch (const filesys::ReadFileError& e) {
        return fileError(kFileRead, e);
    } catch (const filesys::WriteFileError& e) {
        return fileError(kFileWrite, e);
    } catch (const capi::Error& e) {
        const std::string name = e.codeName();
        // The text "UNKNOWN" would not tell one such code from another, so the number is given in
        // its place.
        return plain(kCapi, e, name == "UNKNOWN" ? hexCode(e.code()) : name);
    } catch (const CryptoProCSPLoadError& e) {
        return plain(kCryptoProLoad, e);
    } catch (const SignalComCSPLoadError& e) {
        return plain(kSignalComLoad, e);
    } catch (const ViPNetCSPLoadError& e) {
        return plain(kViPNetLoad, e);
    } catch (const CertificateNotFound& e) {
        return plain(kCertificateNotFound, e);
    } catch (const ZembraCryptoComPackageError& e) {
        return plain(kZembraPackage, e);
    } catch (const mespro::LoadError& e) {
        return plain(kMesproLoad, e);
    } catch (const mespro::Exception& e) {
        return plain(kMespro, e, hexCode(static_cast<uint32_t>(e.number())));
    } catch (const PublicKeyEmpty& e) {
        return plain(kPublicKeyEmpty, e);
    } catch (const Asn1DecodingError& e) {
        return plain(kAsn1Decoding, e);
    } catch (const X509ParseError& e) {
        return plain(kX509Parse, e);
    } catch (const VerifyCertDecodeError& e) {
        // The six certificate checks from here on put the error's index into the details as
        // decimal text, so index 2 becomes "2" and the page can tell which entry failed.
        return plain(kVerifyCertDecode, e, std::to_string(e.index()));
    } catch (const VerifyCertValidityError& e) {
        return plain(kVerifyCertValidity, e, std::to_string(e.index()));
    } catch (const VerifyCertSignatureError& e) {
        return plain(kVerifyCertSignature, e, std::to_string(e.index()));
    } catch (const VerifyCertCrlDecodeError& e) {
        return plain(kVerifyCertCrlDecode, e, std::to_string(e.index()));
    } catch (const VerifyCertRevokedError& e) {
        return plain(kVerifyCertRevoked, e, std::to_string(e.index()));
    } catch (const VerifyCertMissedError& e) {
        return plain(kVerifyCertMissed, e, std::to_string(e.index()));
    } catch (const ParsePkcs10Error& e) {
        return plain(kParsePkcs10, e);
    } catch (const InvalidKeyForPkcs10& e) {
        return plain(kInvalidKeyForPkcs10, e);
    } catch (const InvalidPkcs10Sign& e) {
        return plain(kInvalidPkcs10Sign, e);
    } catch (const InvalidSignedAttributeValue& e) {
        // Shares kInvalidParam with the next clause but adds the attribute's oid, which the
        // general clause could not supply.
        return plain(kInvalidParam, e, e.oid());
    } catch (const std::invalid_argument& e) {
        // std::invalid_argument derives from std::exception; below the next clause it would be
        // reported as kCryptoStdException.
        return plain(kInvalidParam, e);
    } catch (const std::exception& e) {
        return plain(kCryptoStdException, e);
    } catch (...) {
        return UnknownError();
    }
}
