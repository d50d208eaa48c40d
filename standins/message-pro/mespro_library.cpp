// The MESSAGE-PRO library's exported functions over our PKI code and the GOST
// primitives: folder and token PSEs, key generation, PKCS#10 requests, CMS
// signing of a buffer and the check of a signature value, and the
// certificate, CA and CRL files of a PSE.

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/byte_halves.h"
#include "common/code_pages.h"
#include "common/filesys.h"
#include "common/hex.h"
#include "common/random.h"
#include "common/shared_constants.h"
#include "common/vendor-api/message_pro.h"
#include "pki/algorithm.h"
#include "pki/cms_signed_data.h"
#include "pki/der.h"
#include "pki/gost_params.h"
#include "pki/key_usage.h"
#include "pki/pem.h"
#include "pki/pkcs10.h"
#include "pki/public_key.h"
#include "pki/subject_dn.h"
#include "pki/x509.h"
#include "standins/message-pro/mespro_store.h"

// Implements a C interface for creating PSEs, generating keys, building certificate requests, and
// signing and checking buffers. Exported calls translate the caller's path with locate, log in to
// a token where the call needs it, and do their work through helpers that throw Failure, which is
// turned into an error number at the boundary. Settings, loaded keys and loaded certificates live
// in one process-wide State guarded by a recursive mutex, while the last error is kept per thread.
// Signing needs an order: register the password callbacks, load certificates and a key, bind both
// to a context with AddSigner, then call SignBufferEx. Checking needs only a context that was
// given a certificate.
#define MESPRO_EXPORT extern "C" __attribute__((visibility("default")))

using mespro_impl::Location;
using mespro_impl::PrivateKey;

// One context can hold both roles at once, since AddSigner fills the signing pair or the checking
// certificate depending on its kind argument. SignBufferEx needs key set, and CheckBufferSignEx
// needs checkCertificate to be non-empty.
struct mespro_sign_ctx {
    std::optional<PrivateKey> key;
    // Set together with key, after their public keys were found equal, so the issuer and serial
    // written into the CMS belong to the key that signs. Changing one without the other breaks
    // that.
    Bytes signerCertificate;
    Bytes checkCertificate;
};

namespace {

// Holds the last failure on this thread, not the result of the last call: a successful call leaves
// it as it was. A caller should therefore read it only after a call has reported failure.
thread_local int lastError = 0;
// A plain buffer: a thread-local with a destructor would be registered for
// the thread's exit, which can come after the library has been unloaded.
constexpr size_t kPasswordSubjectSize = 1024;
// askSecret writes the name of the PSE or key file here just before it runs a password callback,
// and GetKeyFileNameForPassword hands out its address. Being per thread, it must be read on the
// thread that runs the callback.
thread_local char passwordSubject[kPasswordSubjectSize];

// Every call runs alone; the callbacks may call back in (the PIN callback
// asks for the token's information), hence a recursive lock.
std::recursive_mutex& libraryMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

// Shared by the threads of the process, so it may be touched only with libraryMutex held. The
// helpers that use it, such as login and makeRequest, take no lock themselves and rely on the
// exported function having done so.
struct State {
    MESPRO_TOKEN_PIN_CALLBACK pinCallback = nullptr;
    MESPRO_PASSWORD_CALLBACK pseCallback = nullptr;
    MESPRO_PASSWORD_CALLBACK keysCallback = nullptr;
    // Adding a word here is what lets later calls skip the PIN callback. The login belongs to the
    // process, so a PIN given on one thread also serves the others.
    std::set<std::string> loggedIn;  // token words
    std::optional<PrivateKey> currentKey;
    // The path exactly as the caller passed it to AddPSEPrivateKey, not the resolved folder.
    // PSE_Erase compares it with its own argument to decide whether the loaded key must go too.
    std::string currentKeyPse;
    // Must be a name that mespro_impl::keyAlgorithm knows, because NewKeysGenerationEx
    // dereferences the lookup without testing it. SetNewKeysAlgorithm keeps this rule by refusing
    // unknown names.
    std::string newKeysAlgorithm = "ECR3410-CP";
    std::vector<Bytes> certificates;
    std::vector<Bytes> cas;
    std::vector<Bytes> crls;
    int requestFlags = 0;
    // Kept in the order of the calls and applied in that order by makeRequest. Making a request
    // does not empty the list, so the names carry over into the next request until
    // ResetDistinguishedName.
    std::vector<std::pair<std::string, std::string>> names;  // OID, UTF-8 value
    RequestExtensions extensions;
    int logouts = 0;
    int keyLoads = 0;
    int initialisations = 0;
    int signContexts = 0;
    int pinCallbackRegistrations = 0;
};

// The instance is never deleted, so no destructor can run at exit while another thread is still
// inside a call.
State& state() {
    static State* const instance = new State();  // lives as long as the process
    return *instance;
}

int fail(int code) {
    lastError = code;
    return code;
}

// Counterpart of fail for exported functions that return a pointer. T cannot be deduced from the
// arguments, so callers must name it.
template <typename T>
T* failNull(int code) {
    lastError = code;
    return nullptr;
}

// The error of a library failure, carried out of the helpers below.
struct Failure {
    int code;
};

// Runs body under the lock; our exceptions become error numbers.
template <typename Body>
int guarded(Body body) {
    std::lock_guard lock(libraryMutex());
    try {
        const int status = body();
        if (status != 0) {
            lastError = status;
        }
        return status;
    } catch (const Failure& failure) {
        return fail(failure.code);
    } catch (const std::bad_alloc&) {
        return fail(MESPRO_ERR_NO_MEMORY);
    } catch (...) {
        return fail(MESPRO_ERR_FORMAT);
    }
}

// Building a std::string from a null pointer is undefined, so null arguments become empty strings
// here. Functions that must tell null from empty test the pointer first.
std::string text(const char* value) {
    return value != nullptr ? std::string(value) : std::string();
}

Location locateOrFail(const char* path) {
    const auto location = mespro_impl::locate(text(path));
    if (!location) {
        throw Failure{MESPRO_ERR_TOKEN};
    }
    return *location;
}

// Any failure of stat counts as absence, including a parent folder that may not be searched.
bool exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

bool isFolder(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Separates absence from failure: a missing path or a folder gives nullopt, for which each caller
// picks its own error, while a file that is there but cannot be read throws MESPRO_ERR_FILE.
std::optional<Bytes> readIfPresent(const std::string& path) {
    if (!exists(path) || isFolder(path)) {
        return std::nullopt;
    }
    try {
        return filesys::readFile(path);
    } catch (const std::exception&) {
        throw Failure{MESPRO_ERR_FILE};
    }
}

void writeFile(const std::string& path, const Bytes& data) {
    try {
        filesys::writePrivateFile(path, data);
    } catch (const std::exception&) {
        throw Failure{MESPRO_ERR_FILE};
    }
}

// Creates the missing folders from the top down with access for the owner only. The search starts
// one past the last slash, so a leading slash yields no empty part: "/a/b" is tried as "/a" and
// then "/a/b". When no slash is left, position becomes npos, substr returns the whole path, and
// the loop ends after that round. A plain file in the way makes mkdir fail and ends in
// MESPRO_ERR_FILE.
void makeFolders(const std::string& path) {
    std::string partial;
    for (size_t position = 0; position != std::string::npos;) {
        position = path.find('/', position + 1);
        partial = path.substr(0, position);
        if (!partial.empty() && !isFolder(partial) && ::mkdir(partial.c_str(), 0700) != 0) {
            throw Failure{MESPRO_ERR_FILE};
        }
    }
}

// Writes as many zero bytes as the file held before removing it, so a 200-byte file first becomes
// 200 zeros. A missing file is no error, which lets PSE_Erase work on a PSE that has only one of
// its two files. A file that exists but cannot be read throws before the removal.
void eraseFile(const std::string& path) {
    if (auto content = readIfPresent(path)) {
        std::fill(content->begin(), content->end(), 0);
        try {
            filesys::writePrivateFile(path, *content);
        } catch (const std::exception&) {
            // Removed below all the same.
        }
    }
    std::remove(path.c_str());
}

// Asks a callback for a secret about subject; MESPRO_ERR_CALLBACK when it
// refuses or none is registered.
std::string askSecret(MESPRO_PASSWORD_CALLBACK callback, const std::string& subject) {
    if (callback == nullptr) {
        throw Failure{MESPRO_ERR_CALLBACK};
    }
    // The subject is copied with its terminating zero, so at most 1023 characters fit into the
    // 1024 bytes. A longer one is refused instead of cut, since a shortened path would name
    // another file to the callback.
    if (subject.size() >= kPasswordSubjectSize) {
        throw Failure{MESPRO_ERR_PARAMS};
    }
    std::memcpy(passwordSubject, subject.c_str(), subject.size() + 1);
    char buffer[256];
    const int length = callback(buffer, sizeof buffer);
    // The callback returns the length of the secret, and exactly that many bytes are taken. No
    // terminator is needed, so a secret may fill all 256 bytes; a negative length means refusal.
    if (length < 0 || length > static_cast<int>(sizeof buffer)) {
        throw Failure{MESPRO_ERR_CALLBACK};
    }
    std::string secret(buffer, static_cast<size_t>(length));
    // Clears the stack copy once the secret has been taken over into the string.
    std::fill(std::begin(buffer), std::end(buffer), '\0');
    return secret;
}

// A token is used only once its PIN was given; the login lasts until the
// token is logged out.
void login(const Location& location, const char* path) {
    if (!location.token) {
        return;
    }
    State& s = state();
    if (s.loggedIn.count(location.token->word) != 0) {
        return;
    }
    if (s.pinCallback == nullptr) {
        throw Failure{MESPRO_ERR_CALLBACK};
    }
    char buffer[256];
    // Runs with the library lock held. The callback may call back into the library on the same
    // thread, but if it waits for another thread that needs the library, both will hang.
    const int length = s.pinCallback(buffer, sizeof buffer, 0, path);
    if (length < 0 || length > static_cast<int>(sizeof buffer)) {
        throw Failure{MESPRO_ERR_CALLBACK};
    }
    const std::string pin(buffer, static_cast<size_t>(length));
    std::fill(std::begin(buffer), std::end(buffer), '\0');
    if (pin != location.token->pin) {
        throw Failure{MESPRO_ERR_INIT_CSP};
    }
    s.loggedIn.insert(location.token->word);
}

// Chooses a backslash only when the path has backslashes and no slash. "C:\pse" gives a backslash,
// while "a:/pse", a mixed path and a bare "pse" give a slash.
std::string separatorOf(const std::string& path) {
    return path.find('\\') != std::string::npos && path.find('/') == std::string::npos ? "\\" : "/";
}

// Keeps the caller's own spelling of the PSE, so that a password callback can recognise the path
// it is asked about. It is meant for display; files are opened through Location.path.
std::string keyFileText(const std::string& pse) {
    return pse + separatorOf(pse) + mespro_impl::kKeyFile;
}

// The master is what the key file is encoded under, together with the key password. A missing PSE
// file and a password that does not open it give the same error, so callers cannot tell them apart
// by the code.
Bytes openMaster(const std::string& folder, const std::string& password) {
    const auto file = readIfPresent(folder + "/" + mespro_impl::kPseFile);
    if (!file) {
        throw Failure{MESPRO_ERR_INIT_CSP};
    }
    const auto master = mespro_impl::openPseFile(*file, password);
    if (!master) {
        throw Failure{MESPRO_ERR_INIT_CSP};
    }
    return *master;
}

// The PSE's key through the password callbacks: the PSE password opens the
// PSE, the key password the key file.
PrivateKey loadPseKey(const char* pse) {
    const Location location = locateOrFail(pse);
    login(location, pse);
    const auto file = readIfPresent(location.path + "/" + mespro_impl::kKeyFile);
    if (!file) {
        throw Failure{MESPRO_ERR_NOT_FOUND};
    }
    const Bytes master = openMaster(location.path, askSecret(state().pseCallback, text(pse)));
    const std::string password = askSecret(state().keysCallback, keyFileText(text(pse)));
    auto key = mespro_impl::decodeKeyFile(*file, master, password);
    if (!key) {
        throw Failure{MESPRO_ERR_READ_PRIVATE_KEY};
    }
    return std::move(*key);
}

// The buffer comes from malloc because the caller releases it with FreeBuffer, which calls free.
// Empty data still allocates one byte, since malloc(0) may return null and would look like a lack
// of memory. A null length is accepted for callers that do not need the size.
char* copyOut(const Bytes& data, int* length) {
    char* buffer = static_cast<char*>(std::malloc(data.empty() ? 1 : data.size()));
    if (buffer == nullptr) {
        throw Failure{MESPRO_ERR_ALLOC};
    }
    std::memcpy(buffer, data.data(), data.size());
    if (length != nullptr) {
        *length = static_cast<int>(data.size());
    }
    return buffer;
}

char* copyText(const std::string& value) {
    char* buffer = static_cast<char*>(std::malloc(value.size() + 1));
    if (buffer == nullptr) {
        throw Failure{MESPRO_ERR_ALLOC};
    }
    std::memcpy(buffer, value.c_str(), value.size() + 1);
    return buffer;
}

Bytes bytesOf(const char* data, int length) {
    if (data == nullptr || length < 0) {
        throw Failure{MESPRO_ERR_PARAMS};
    }
    return Bytes(data, data + length);
}

// PEM bodies are split into lines of 64 characters, the last one holding the rest: 100 Base64
// characters give lines of 64 and 36.
Bytes crlToPem(const Bytes& der) {
    const std::string body = utils::base64Encode(der);
    std::string pem = "-----BEGIN X509 CRL-----\n";
    for (size_t i = 0; i < body.size(); i += 64) {
        pem += body.substr(i, 64) + "\n";
    }
    pem += "-----END X509 CRL-----\n";
    return Bytes(pem.begin(), pem.end());
}

// The DER of a certificate given as DER or PEM; MESPRO_ERR_FORMAT when it is
// no certificate.
Bytes certificateDer(const Bytes& data) {
    const Bytes der = isPemCertificate(data) ? pemToDerCertificate(data) : data;
    // Parsing alone is not taken as proof of a certificate. The serial must be present, because
    // certificates are looked up by it, and the key information must have exactly its two parts,
    // the algorithm and the key.
    if (X509(der).serial().empty() || X509(der).keyInfo().size() != 2) {
        throw Failure{MESPRO_ERR_FORMAT};
    }
    return der;
}

Bytes crlDer(const Bytes& data) {
    const Bytes der = isPemCrl(data) ? pemToDerCrl(data) : data;
    // Checks the outer shape only: 0x30 is the DER tag of a SEQUENCE, and a CRL has three elements
    // in it, the signed list, the signature algorithm and the signature. The test for empty data
    // must come first, as der[0] is read next.
    if (der.empty() || der[0] != 0x30 || der::decodeSequence(der).size() < 3) {
        throw Failure{MESPRO_ERR_FORMAT};
    }
    return der;
}

// A path that ends in a slash gives an empty string, and one without a slash is returned whole.
std::string lastComponent(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The objects of one kind in a PSE folder: its own file names, and every file
// of the kind's subfolder.
std::vector<Bytes> loadObjects(const std::string& folder, const std::vector<std::string>& ownNames,
                               const std::string& subfolderName, bool isCrl) {
    std::vector<std::string> files;
    // The folder's own name decides between the two ways, and they are never combined. With the
    // subfolder name "cert", the path "/pse/cert" takes the files listed in that folder, while
    // "/pse" tries only the fixed names and does not descend into "/pse/cert".
    if (lastComponent(folder) == subfolderName) {
        for (const auto& name : filesys::listFolder(folder, true, false, true)) {
            files.push_back(folder + "/" + name);
        }
    } else {
        for (const auto& name : ownNames) {
            files.push_back(folder + "/" + name);
        }
    }
    std::vector<Bytes> objects;
    for (const auto& file : files) {
        // This read stands outside the try block on purpose of the error rule: a file that is
        // present but unreadable fails the whole call with MESPRO_ERR_FILE. The callers add to the
        // state only after this function returns, so nothing is added in that case.
        const auto content = readIfPresent(file);
        if (!content) {
            continue;
        }
        try {
            objects.push_back(isCrl ? crlDer(*content) : certificateDer(*content));
        } catch (...) {
            // Files of other kinds beside the PSE's own are passed over.
        }
    }
    return objects;
}

// Gives the key in the same byte form as PrivateKey::publicKey and the key file header, so the two
// can be compared directly. Comparing with another form would never match.
Bytes bigEndianKey(const X509& certificate) {
    return certificate.gostPublicKey(1);
}

mespro_impl::KeyAlgorithm algorithmOfCertificate(const X509& certificate) {
    mespro_impl::KeyAlgorithm algorithm;
    algorithm.signAlgorithmOid = certificate.signAlgorithm().oid();
    algorithm.paramsOid = certificate.gost3410ParamsOid();
    // The public key is two coordinates of equal length, so half of it is the size of one: 64
    // bytes give 32 and 128 bytes give 64. For 64 the identifier is then set outright to the
    // 512-bit algorithm, whatever the certificate's signature algorithm was.
    algorithm.size = static_cast<unsigned>(bigEndianKey(certificate).size() / 2);
    if (algorithm.size == 64) {
        algorithm.signAlgorithmOid = oid::kGost3410_2012_512;
    }
    return algorithm;
}

// Maps a key's algorithm to the identifier that names signature and digest together, as a request
// must state. Anything outside the two 2012 families falls through to GOST R 34.10-2001 with GOST
// R 34.11-94.
Algorithm signatureAlgorithmOf(const mespro_impl::KeyAlgorithm& key) {
    const Algorithm table = findSignAlgorithmByOid(key.signAlgorithmOid);
    if (isGost2012_512Family(table)) {
        return findSignAlgorithmByOid(oid::kGost3410_2012_512WithGost3411_2012_512);
    }
    if (isGost2012_256Family(table)) {
        return findSignAlgorithmByOid(oid::kGost3410_2012_256WithGost3411_2012_256);
    }
    return findSignAlgorithmByOid(oid::kGost3410_2001WithGost3411_94);
}

// Builds the request from the names, extensions and flags gathered by earlier calls and leaves
// them in place, so two requests in a row carry the same content unless the caller resets them.
Bytes makeRequest(const PrivateKey& key) {
    const State& s = state();
    Pkcs10RequestInfo info;
    // Starts from an empty subject, so the request holds only what the caller set. The identifiers
    // are DER-encoded because the parser is keyed by that form and not by dotted text.
    SubjectDNParser filled(SubjectDN{});
    for (const auto& [oid, value] : s.names) {
        filled.set(der::encodeOid(oid), value);
    }
    info.subject = filled.parse(der::encodeSequence({}));
    const Algorithm signAlgorithm = findSignAlgorithmByOid(key.algorithm.signAlgorithmOid);
    info.publicKeyInfo = PublicKeyInfo(findKeyAlgorithmBySignAlgorithm(signAlgorithm),
                                       key.algorithm.paramsOid, digestParamsOid(signAlgorithm),
                                       PublicKey(utils::reverseHalves(key.publicKey)));
    info.extensions = s.extensions;
    // The encoded bytes are kept and used twice, for signing and inside the finished request. The
    // signature covers exactly these bytes, so they must not change in between.
    const Bytes requestInfo = info.encode();
    // The two halves of the signature change places for PKCS#10. SignBufferEx passes the value of
    // signData to the CMS code unswapped, so this step must stay here and not move into signData.
    const Bytes signature = utils::swapHalves(mespro_impl::signData(key, requestInfo));
    const Bytes der = Pkcs10(signatureAlgorithmOf(key.algorithm), requestInfo, signature).encode();
    if ((s.requestFlags & MESPRO_REQUEST_DER) != 0) {
        return der;
    }
    const std::string body = utils::base64Encode(der);
    std::string pem = "-----BEGIN CERTIFICATE REQUEST-----\n";
    for (size_t i = 0; i < body.size(); i += 64) {
        pem += body.substr(i, 64) + "\n";
    }
    pem += "-----END CERTIFICATE REQUEST-----\n";
    return Bytes(pem.begin(), pem.end());
}

// Needs no lock, because lastError belongs to the calling thread.
int notCalled() {
    return fail(MESPRO_ERR_NOT_IMPLEMENTED);
}

}  // namespace

// ---- initialisation and PSEs

MESPRO_EXPORT int PKCS7Init(const char*, int) {
    // Only counts. The other calls do not test this number, so nothing here depends on PKCS7Init
    // having been called first.
    return guarded([] {
        ++state().initialisations;
        return 0;
    });
}

MESPRO_EXPORT int PKCS7Final(void) {
    return guarded([] {
        --state().initialisations;
        return 0;
    });
}

// For a token, password serves twice: it must equal the PIN, and it then protects the new PSE
// file. The login is recorded before the check for existing files, so it remains even when the
// call ends with MESPRO_ERR_KEY_EXISTS.
MESPRO_EXPORT int PSE_Generation(const char* pse, int, const char* password, int isToken) {
    return guarded([&] {
        const Location location = locateOrFail(pse);
        if (isToken != 0) {
            // The PIN is given here: a wrong one refuses the token.
            if (!location.token || text(password) != location.token->pin) {
                return MESPRO_ERR_KEYSTORE_GEN;
            }
            state().loggedIn.insert(location.token->word);
        } else {
            login(location, pse);
        }
        // Either file is enough to refuse. A new master beside an old key file would make that key
        // unreadable, since the key file can be decoded only with the master it was encoded under.
        if (exists(location.path + "/" + mespro_impl::kKeyFile) ||
            exists(location.path + "/" + mespro_impl::kPseFile)) {
            return MESPRO_ERR_KEY_EXISTS;
        }
        makeFolders(location.path);
        const Bytes master = qs::getRandom(32);
        writeFile(location.path + "/" + mespro_impl::kPseFile,
                  mespro_impl::newPseFile(master, text(password)));
        return 0;
    });
}

MESPRO_EXPORT int PSE_Erase(const char* pse) {
    return guarded([&] {
        const Location location = locateOrFail(pse);
        login(location, pse);
        eraseFile(location.path + "/" + mespro_impl::kKeyFile);
        eraseFile(location.path + "/" + mespro_impl::kPseFile);
        // A loaded key lives in memory apart from its files, so it has to be dropped separately
        // when its PSE is erased.
        if (state().currentKeyPse == text(pse)) {
            state().currentKey.reset();
        }
        return 0;
    });
}

MESPRO_EXPORT int PSE_ChangePassword(const char* pse, const char* oldPassword,
                                     const char* newPassword) {
    return guarded([&] {
        const Location location = locateOrFail(pse);
        login(location, pse);
        // The same master is wrapped again under the new password. The key file depends on the
        // master and not on the PSE password, so it stays valid and is not rewritten.
        const Bytes master = openMaster(location.path, text(oldPassword));
        writeFile(location.path + "/" + mespro_impl::kPseFile,
                  mespro_impl::newPseFile(master, text(newPassword)));
        return 0;
    });
}

MESPRO_EXPORT int SetNewKeysAlgorithm(const char* name) {
    return guarded([&] {
        if (!mespro_impl::keyAlgorithm(text(name))) {
            return MESPRO_ERR_ALGORITHM;
        }
        state().newKeysAlgorithm = text(name);
        return 0;
    });
}

MESPRO_EXPORT int NewKeysGenerationEx(const char* pse, const char* psePassword, int,
                                      const char* keyPassword, int) {
    return guarded([&] {
        const Location location = locateOrFail(pse);
        login(location, pse);
        const std::string keyPath = location.path + "/" + mespro_impl::kKeyFile;
        if (exists(keyPath)) {
            return MESPRO_ERR_KEY_EXISTS;
        }
        const std::string psePath = location.path + "/" + mespro_impl::kPseFile;
        Bytes master;
        // An existing PSE must open with the given password, and its master is reused; otherwise a
        // new PSE is made on the spot. If key generation fails after that, the new PSE file stays,
        // and a repeated call with the same password picks it up here.
        if (exists(psePath)) {
            master = openMaster(location.path, text(psePassword));
        } else {
            makeFolders(location.path);
            master = qs::getRandom(32);
            writeFile(psePath, mespro_impl::newPseFile(master, text(psePassword)));
        }
        const PrivateKey key =
            mespro_impl::generateKey(*mespro_impl::keyAlgorithm(state().newKeysAlgorithm));
        writeFile(keyPath, mespro_impl::encodeKeyFile(key, master, text(keyPassword)));
        return 0;
    });
}

MESPRO_EXPORT int ChangePrivateKeyPasswordEx(const char* pse, const char* psePassword, int,
                                             const char* oldPassword, const char* newPassword) {
    return guarded([&] {
        const Location location = locateOrFail(pse);
        login(location, pse);
        const std::string keyPath = location.path + "/" + mespro_impl::kKeyFile;
        const auto file = readIfPresent(keyPath);
        if (!file) {
            return MESPRO_ERR_NOT_FOUND;
        }
        const Bytes master = openMaster(location.path, text(psePassword));
        const auto key = mespro_impl::decodeKeyFile(*file, master, text(oldPassword));
        if (!key) {
            return MESPRO_ERR_INIT_CSP;
        }
        // The key and the master stay the same and only the key password changes, so certificates
        // issued for the key still match it.
        writeFile(keyPath, mespro_impl::encodeKeyFile(*key, master, text(newPassword)));
        return 0;
    });
}

MESPRO_EXPORT int AddPSEPrivateKey(const char* pse, int) {
    return guarded([&] {
        // There is room for one key, and a new one replaces the old. If loading throws, the
        // assignment does not take place, so the previous key, its path and the load count remain
        // as they were.
        state().currentKey = loadPseKey(pse);
        state().currentKeyPse = text(pse);
        ++state().keyLoads;
        return 0;
    });
}

MESPRO_EXPORT int AddPSEPrivateKeyEx(const char*, const char*, const char*) {
    return notCalled();
}

MESPRO_EXPORT int AddPSEPrivateKeys(const char*, int) {
    return notCalled();
}

MESPRO_EXPORT int ClearPrivateKeys(void) {
    return guarded([] {
        state().currentKey.reset();
        state().currentKeyPse.clear();
        return 0;
    });
}

// The algorithm is read from the key file's header, so no password is asked for, though a token
// still needs its PIN. Null means failure, with the reason in lastError; otherwise the caller
// frees the text with FreeBuffer.
MESPRO_EXPORT char* GetPrivateKeyAlgorithm(const char* pse, const char*, const char*, const char*) {
    char* result = nullptr;
    guarded([&] {
        const Location location = locateOrFail(pse);
        login(location, pse);
        const auto file = readIfPresent(location.path + "/" + mespro_impl::kKeyFile);
        if (!file) {
            return MESPRO_ERR_NOT_FOUND;
        }
        const auto header = mespro_impl::readKeyFileHeader(*file);
        if (!header) {
            return MESPRO_ERR_FORMAT;
        }
        result = copyText(header->algorithm.name);
        return 0;
    });
    return result;
}

// ---- requests

MESPRO_EXPORT int SetCertificateRequestFlags(int flags) {
    return guarded([&] {
        state().requestFlags = flags;
        return 0;
    });
}

MESPRO_EXPORT int GetCertificateRequestFlags(void) {
    return notCalled();
}

MESPRO_EXPORT int SetDistinguishedNameAttribute(const char* oid, const char* value) {
    return guarded([&] {
        if (oid == nullptr || value == nullptr) {
            return MESPRO_ERR_PARAMS;
        }
        // Values arrive in code page 1251 and are stored as UTF-8: the single byte C0 becomes the
        // two bytes D0 90. Calls append, so an earlier value for the same identifier stays in the
        // list.
        state().names.emplace_back(oid, utils::cp1251ToUtf8(value));
        return 0;
    });
}

MESPRO_EXPORT void ResetDistinguishedName(void) {
    guarded([] {
        state().names.clear();
        return 0;
    });
}

MESPRO_EXPORT int SetKeyUsage(int bits, int critical) {
    return guarded([&] {
        // Replaces the earlier bits instead of adding to them, so the caller must pass all the
        // usages in one call.
        state().extensions.keyUsage = static_cast<uint32_t>(bits);
        state().extensions.keyUsageCritical = critical != 0;
        return 0;
    });
}

MESPRO_EXPORT int AddCertificatePolicy(const char* oid, int critical) {
    return guarded([&] {
        if (oid == nullptr) {
            return MESPRO_ERR_PARAMS;
        }
        state().extensions.certificatePolicies.emplace_back(oid);
        // Policies add up over several calls, but there is one critical flag for the whole
        // extension, and the last call decides it: 1 followed by 0 leaves both policies in a
        // non-critical extension. AddExtendedKeyUsage works the same way.
        state().extensions.certificatePoliciesCritical = critical != 0;
        return 0;
    });
}

MESPRO_EXPORT int SetBasicConstraints(int isCa, int) {
    return guarded([&] {
        state().extensions.basicConstraints = true;
        state().extensions.basicConstraintsCA = isCa != 0;
        return 0;
    });
}

MESPRO_EXPORT int AddExtendedKeyUsage(const char* oid, int critical) {
    return guarded([&] {
        if (oid == nullptr) {
            return MESPRO_ERR_PARAMS;
        }
        state().extensions.extendedKeyUsage.emplace_back(oid);
        state().extensions.extendedKeyUsageCritical = critical != 0;
        return 0;
    });
}

MESPRO_EXPORT int SetSubjectSignTool(void) {
    return guarded([] {
        state().extensions.includeSubjSignTool = true;
        state().extensions.subjSignTool = "Message-PRO (QUOLT build)";
        return 0;
    });
}

MESPRO_EXPORT void ResetExtensions(void) {
    guarded([] {
        state().extensions = RequestExtensions{};
        return 0;
    });
}

// The key is loaded through the password callbacks for this request alone. AddPSEPrivateKey need
// not come first, and a key it loaded is neither used nor replaced.
MESPRO_EXPORT int MakePSECertificateRequest(const char* file, const char* pse, int, int, int) {
    return guarded([&] {
        if (file == nullptr) {
            return MESPRO_ERR_PARAMS;
        }
        const PrivateKey key = loadPseKey(pse);
        writeFile(utils::cp1251ToUtf8(file), makeRequest(key));
        return 0;
    });
}

// ---- certificates, CAs and CRLs

MESPRO_EXPORT int AddCertificate(const char*) {
    return notCalled();
}

MESPRO_EXPORT int AddCertificates(const char* path) {
    return guarded([&] {
        const Location location = locateOrFail(path);
        if (!isFolder(location.path)) {
            // This comes before the login, so a folder that does not exist causes no PIN prompt.
            // AddCAs and AddCRLs make the same test but report MESPRO_ERR_NOT_FOUND.
            return 0;  // no such folder holds no certificate
        }
        login(location, path);
        for (auto& certificate : loadObjects(location.path, {"cert.pem", "00ce"}, "cert", false)) {
            // Adds to what earlier calls loaded, without looking for duplicates. A caller that
            // wants a fresh set calls ClearCertificates first.
            state().certificates.push_back(std::move(certificate));
        }
        return 0;
    });
}

MESPRO_EXPORT int ClearCertificates(void) {
    return guarded([] {
        state().certificates.clear();
        return 0;
    });
}

MESPRO_EXPORT int GetCertificateBySerial(const char* serial, char** buffer, int* length) {
    return guarded([&] {
        if (serial == nullptr || buffer == nullptr) {
            return MESPRO_ERR_PARAMS;
        }
        // The serial is given in hexadecimal and compared as bytes, so the case of the digits does
        // not matter but leading zero bytes do. With equal serials, the certificate loaded first
        // is returned, in DER.
        const Bytes wanted = utils::fromHex(serial);
        for (const Bytes& certificate : state().certificates) {
            if (X509(certificate).serial() == wanted) {
                *buffer = copyOut(certificate, length);
                return 0;
            }
        }
        return MESPRO_ERR_NOT_FOUND;
    });
}

MESPRO_EXPORT int AddCA(const char*) {
    return notCalled();
}

MESPRO_EXPORT int AddCAs(const char* path) {
    return guarded([&] {
        const Location location = locateOrFail(path);
        if (!isFolder(location.path)) {
            return MESPRO_ERR_NOT_FOUND;
        }
        login(location, path);
        for (auto& certificate : loadObjects(location.path, {"cacert.pem", "cace"}, "ca", false)) {
            state().cas.push_back(std::move(certificate));
        }
        return 0;
    });
}

MESPRO_EXPORT int ClearCAs(void) {
    return guarded([] {
        state().cas.clear();
        return 0;
    });
}

MESPRO_EXPORT int AddCRLs(const char* path) {
    return guarded([&] {
        const Location location = locateOrFail(path);
        if (!isFolder(location.path)) {
            return MESPRO_ERR_NOT_FOUND;
        }
        login(location, path);
        for (auto& crl : loadObjects(location.path, {"crl.pem", "ffce"}, "crl", true)) {
            state().crls.push_back(std::move(crl));
        }
        return 0;
    });
}

MESPRO_EXPORT int ClearCRLs(void) {
    return guarded([] {
        state().crls.clear();
        return 0;
    });
}

MESPRO_EXPORT int GetCertificateInfo(const char*, char**, int*) {
    return notCalled();
}

MESPRO_EXPORT int CertAndPSEPrivateKeyMatch(const char*, const char*) {
    return notCalled();
}

MESPRO_EXPORT int CertAndPSEPrivateKeyMatchBufferEx(const char*, int, const char*) {
    return notCalled();
}

// Non-zero when the PSE's key belongs to the certificate in file; keyFile
// (522 bytes) then receives the key file's path.
MESPRO_EXPORT int CertAndPSEPrivateKeysMatch(const char* file, const char* pse, char* keyFile) {
    std::lock_guard lock(libraryMutex());
    try {
        if (file == nullptr || keyFile == nullptr) {
            lastError = MESPRO_ERR_PARAMS;
            return 0;
        }
        const auto content = readIfPresent(utils::cp1251ToUtf8(file));
        const Location location = locateOrFail(pse);
        login(location, pse);
        const auto keyContent = readIfPresent(location.path + "/" + mespro_impl::kKeyFile);
        if (!content || !keyContent) {
            lastError = MESPRO_ERR_NOT_FOUND;
            return 0;
        }
        const auto header = mespro_impl::readKeyFileHeader(*keyContent);
        const X509 certificate(certificateDer(*content));
        if (!header || bigEndianKey(certificate) != header->publicKey) {
            lastError = MESPRO_ERR_NOT_FOUND;
            return 0;
        }
        const std::string path = text(pse) + "/" + mespro_impl::kKeyFile;
        constexpr size_t kKeyFileBuffer = 522;
        // The terminating zero needs a place too, so the longest path that fits into the 522 bytes
        // has 521 characters.
        if (path.size() >= kKeyFileBuffer) {
            lastError = MESPRO_ERR_PARAMS;
            return 0;
        }
        std::memcpy(keyFile, path.c_str(), path.size() + 1);
        return 1;
    } catch (const Failure& failure) {
        lastError = failure.code;
    } catch (...) {
        lastError = MESPRO_ERR_FORMAT;
    }
    return 0;
}

MESPRO_EXPORT char* GetCertPublicKeyAlgorithm(const char*) {
    return failNull<char>(MESPRO_ERR_NOT_IMPLEMENTED);
}

MESPRO_EXPORT char* GetCertificateSerial(const char*) {
    return failNull<char>(MESPRO_ERR_NOT_IMPLEMENTED);
}

// Input of either form is first brought to DER and checked, then written in the form asked for.
// PEM to PEM therefore gives freshly wrapped text and not a copy of the input.
MESPRO_EXPORT int ConvertEncodedObject(int kind, const char* data, int length, int form,
                                       char** buffer, int* bufferLength, int) {
    return guarded([&] {
        if (buffer == nullptr || (form != MESPRO_FORM_DER && form != MESPRO_FORM_PEM)) {
            return MESPRO_ERR_PARAMS;
        }
        const Bytes input = bytesOf(data, length);
        Bytes output;
        if (kind == MESPRO_OBJECT_CERTIFICATE) {
            const Bytes der = certificateDer(input);
            output = form == MESPRO_FORM_DER ? der : derToPemCertificate(der);
        } else if (kind == MESPRO_OBJECT_CRL) {
            const Bytes der = crlDer(input);
            output = form == MESPRO_FORM_DER ? der : crlToPem(der);
        } else {
            return MESPRO_ERR_PARAMS;
        }
        *buffer = copyOut(output, bufferLength);
        return 0;
    });
}

// ---- signing and checking

MESPRO_EXPORT MESPRO_SIGN_CTX* GetSignCTX(void) {
    {
        std::lock_guard lock(libraryMutex());
        ++state().signContexts;
    }
    auto* context = new (std::nothrow) mespro_sign_ctx();
    return context != nullptr ? context : failNull<MESPRO_SIGN_CTX>(MESPRO_ERR_NO_MEMORY);
}

MESPRO_EXPORT void FreeSignCTX(MESPRO_SIGN_CTX* context) {
    delete context;
}

MESPRO_EXPORT int SetDigestAlgorithm(MESPRO_SIGN_CTX*, const char*) {
    return notCalled();
}

// The type of signer depends on kind. For a certificate it points to length bytes of DER or PEM;
// for a PSE key it is a zero-terminated hexadecimal serial, and length is ignored. The PSE kind
// needs AddPSEPrivateKey and AddCertificates to have been called before.
MESPRO_EXPORT int AddSigner(MESPRO_SIGN_CTX* context, int kind, const void* signer,
                            const int* length) {
    return guarded([&] {
        if (context == nullptr || signer == nullptr) {
            return MESPRO_ERR_PARAMS;
        }
        if (kind == MESPRO_SIGNER_CERTIFICATE) {
            if (length == nullptr) {
                return MESPRO_ERR_PARAMS;
            }
            context->checkCertificate =
                certificateDer(bytesOf(static_cast<const char*>(signer), *length));
            return 0;
        }
        if (kind != MESPRO_SIGNER_PSE_KEY) {
            return MESPRO_ERR_PARAMS;
        }
        const State& s = state();
        if (!s.currentKey) {
            return MESPRO_ERR_NO_KEY;
        }
        const Bytes wanted = utils::fromHex(static_cast<const char*>(signer));
        for (const Bytes& certificate : s.certificates) {
            const X509 parsed(certificate);
            // A serial is unique only within one issuer, so the public key must match as well. A
            // certificate with the right serial but another key is passed over and the search goes
            // on.
            if (parsed.serial() == wanted && bigEndianKey(parsed) == s.currentKey->publicKey) {
                // The context gets its own copies, so ClearPrivateKeys or ClearCertificates after
                // this point does not affect a context that is already set up.
                context->key = s.currentKey;
                context->signerCertificate = certificate;
                return 0;
            }
        }
        return MESPRO_ERR_NOT_FOUND;
    });
}

// With flag 1 the buffer itself is signed, without signed attributes, and the
// signature comes in a CMS SignedData with the signer's issuer and serial.
MESPRO_EXPORT int SignBufferEx(MESPRO_SIGN_CTX* context, const char* data, int length,
                               char** buffer, int* bufferLength, int flags) {
    return guarded([&] {
        if (context == nullptr || buffer == nullptr || flags != 1) {
            return MESPRO_ERR_PARAMS;
        }
        if (!context->key) {
            return MESPRO_ERR_NO_KEY;
        }
        const Bytes signature = mespro_impl::signData(*context->key, bytesOf(data, length));
        // The attributes are empty, so the signature is over the data itself and not over a set of
        // signed attributes. CheckBufferSignEx relies on this when it verifies against the data
        // directly.
        const SignedData cms(X509(context->signerCertificate), signature, pkcs9::Attributes(),
                             cmsformat::kCertificateIssuerAndSerial);
        *buffer = copyOut(cms.encode(false), bufferLength);
        return 0;
    });
}

// The signed data is passed separately and not taken from the CMS. The key comes from the
// certificate given to AddSigner, so a certificate inside the CMS has no influence on the result.
MESPRO_EXPORT int CheckBufferSignEx(MESPRO_SIGN_CTX* context, const char* cms, int length, char**,
                                    int*, int, const char* data, int dataLength) {
    return guarded([&] {
        if (context == nullptr || context->checkCertificate.empty()) {
            return MESPRO_ERR_PARAMS;
        }
        const SignedData parsed(bytesOf(cms, length), cmsformat::kCertificateIssuerAndSerial);
        const auto signers = parsed.signerInfos();
        // The result is a single status, which could not say which of several signers failed, so
        // exactly one is required.
        if (signers.size() != 1) {
            return MESPRO_ERR_FORMAT;
        }
        const X509 certificate(context->checkCertificate);
        const bool valid =
            mespro_impl::verifyData(algorithmOfCertificate(certificate), bigEndianKey(certificate),
                                    bytesOf(data, dataLength), signers[0].signature(false));
        return valid ? 0 : MESPRO_ERR_SIGNATURE_INVALID;
    });
}

// ---- files and buffers

MESPRO_EXPORT int FileExists(const char* path) {
    std::lock_guard lock(libraryMutex());
    try {
        const auto location = mespro_impl::locate(text(path));
        return location && exists(location->path) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

// The source is an ordinary file name in code page 1251, while the destination goes through locate
// and may lie on a token, hence the login. The source is read first, so a missing file causes no
// prompt.
MESPRO_EXPORT int MP_CopyFile(const char* source, const char* destination, int) {
    return guarded([&] {
        const auto content = readIfPresent(utils::cp1251ToUtf8(text(source)));
        if (!content) {
            return MESPRO_ERR_NOT_FOUND;
        }
        const Location location = locateOrFail(destination);
        login(location, destination);
        writeFile(location.path, *content);
        return 0;
    });
}

MESPRO_EXPORT int GetMessageProLastError(void) {
    return lastError;
}

MESPRO_EXPORT char* AllocBuffer(int) {
    return failNull<char>(MESPRO_ERR_NOT_IMPLEMENTED);
}

// Matches the malloc in copyOut and copyText. A null pointer is allowed, as free ignores it.
MESPRO_EXPORT void FreeBuffer(void* buffer) {
    std::free(buffer);
}

MESPRO_EXPORT int EraseAndRemoveFile(const char* path) {
    return guarded([&] {
        const Location location = locateOrFail(path);
        // eraseFile accepts a missing file silently, so absence has to be detected here to be
        // reported.
        if (!exists(location.path)) {
            return MESPRO_ERR_NOT_FOUND;
        }
        eraseFile(location.path);
        return 0;
    });
}

MESPRO_EXPORT int CopyCertificate(const char* source, const char* destination, int kind) {
    return guarded([&] {
        if (kind != MESPRO_COPY_USER_CERTIFICATE && kind != MESPRO_COPY_CA_CERTIFICATE) {
            return MESPRO_ERR_PARAMS;
        }
        const auto content = readIfPresent(utils::cp1251ToUtf8(text(source)));
        if (!content) {
            return MESPRO_ERR_NOT_FOUND;
        }
        // The source may be DER or PEM, and the copy is always written as PEM. It is checked
        // before the destination is resolved, so a file that is no certificate neither prompts for
        // a PIN nor overwrites anything.
        const Bytes der = certificateDer(*content);
        const Location location = locateOrFail(destination);
        login(location, destination);
        writeFile(location.path, derToPemCertificate(der));
        return 0;
    });
}

// Meant to be called from inside a password callback. The pointer is never null, belongs to the
// library and must not be freed; its text is replaced the next time a password is asked for on
// this thread.
MESPRO_EXPORT const char* GetKeyFileNameForPassword(void) {
    return passwordSubject;
}

MESPRO_EXPORT void SetInputCodePage(int) {}

// ---- tokens and callbacks

MESPRO_EXPORT void LogoutToken(const char* pse) {
    std::lock_guard lock(libraryMutex());
    ++state().logouts;
    try {
        const auto location = mespro_impl::locate(text(pse));
        if (location && location->token) {
            state().loggedIn.erase(location->token->word);
        }
    } catch (...) {
        // Nothing to log out.
    }
}

MESPRO_EXPORT void SetTokenPinCallbackFun(MESPRO_TOKEN_PIN_CALLBACK callback) {
    std::lock_guard lock(libraryMutex());
    state().pinCallback = callback;
    ++state().pinCallbackRegistrations;
}

// On entry size is the capacity of buffer, on return the length of the serial without its
// terminating zero: a serial of 8 characters needs at least 9 and comes back as 8. No login is
// made here, because the PIN callback may call this while login is waiting for it, and a login
// would start the callback again.
MESPRO_EXPORT int GetTokenInfo(const char* path, int kind, char* buffer, int* size) {
    return guarded([&] {
        if (kind != 2 || buffer == nullptr || size == nullptr || *size <= 0) {
            return MESPRO_ERR_PARAMS;
        }
        const Location location = locateOrFail(path);
        if (!location.token) {
            return MESPRO_ERR_TOKEN;
        }
        const std::string& serial = location.token->serial;
        if (serial.size() >= static_cast<size_t>(*size)) {
            return MESPRO_ERR_PARAMS;
        }
        std::memcpy(buffer, serial.c_str(), serial.size() + 1);
        *size = static_cast<int>(serial.size());
        return 0;
    });
}

MESPRO_EXPORT int TokenInserted(const char* path) {
    std::lock_guard lock(libraryMutex());
    try {
        const auto location = mespro_impl::locate(text(path));
        return location && location->token ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

// Passing null removes the callback, after which loading a key fails with MESPRO_ERR_CALLBACK.
// This one is asked for the PSE password and the one below for the key password, so swapping them
// gives each file the wrong secret.
MESPRO_EXPORT void SetPSEPasswordCallbackFun(MESPRO_PASSWORD_CALLBACK callback) {
    std::lock_guard lock(libraryMutex());
    state().pseCallback = callback;
}

MESPRO_EXPORT void SetKeysPasswordCallbackFun(MESPRO_PASSWORD_CALLBACK callback) {
    std::lock_guard lock(libraryMutex());
    state().keysCallback = callback;
}

// For tests: how often a token was logged out, how many signing contexts
// were made, how often a PIN callback was registered, and how many PKCS7Init
// calls are not yet matched by PKCS7Final; how often a PSE's key was loaded
// and whether one is loaded now.
MESPRO_EXPORT int MesproStandIn_LogoutCount(void) {
    std::lock_guard lock(libraryMutex());
    return state().logouts;
}

MESPRO_EXPORT int MesproStandIn_SignContexts(void) {
    std::lock_guard lock(libraryMutex());
    return state().signContexts;
}

MESPRO_EXPORT int MesproStandIn_PinCallbackRegistrations(void) {
    std::lock_guard lock(libraryMutex());
    return state().pinCallbackRegistrations;
}

MESPRO_EXPORT int MesproStandIn_OpenInitialisations(void) {
    std::lock_guard lock(libraryMutex());
    return state().initialisations;
}

MESPRO_EXPORT int MesproStandIn_KeyLoads(void) {
    std::lock_guard lock(libraryMutex());
    return state().keyLoads;
}

MESPRO_EXPORT int MesproStandIn_KeyLoaded(void) {
    std::lock_guard lock(libraryMutex());
    return state().currentKey ? 1 : 0;
}
