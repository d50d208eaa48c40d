#include "standins/message-pro/mespro_store.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "common/bounded_json.h"
#include "common/bytes.h"
#include "common/code_pages.h"
#include "common/error_log.h"
#include "common/filesys.h"
#include "common/keystore_tables.h"
#include "common/random.h"
#include "common/shared_constants.h"
#include "pki/crypto/gost28147.h"
#include "pki/crypto/gost3410.h"
#include "pki/crypto/gost3410_params.h"
#include "pki/crypto/gost3411.h"
#include "pki/crypto/icrypto_errors.h"
#include "pki/crypto/prng.h"
#include "pki/crypto/prng_random_source.h"
#include "pki/crypto/secure_wipe.h"
#include "pki/crypto/streebog.h"

namespace mespro_impl {

namespace {

constexpr size_t kSaltSize = 16;
constexpr size_t kMacSize = 32;
constexpr int kIterations = 2000;
const Bytes kPseMagic{'M', 'P', 'S', '1'};
const Bytes kKeyMagic{'M', 'P', 'K', '1'};

std::string configPath() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] != '\0') {
        return std::string(config) + "/quolt/mespro.json";
    }
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "") + "/.config/quolt/mespro.json";
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::string slashes(std::string text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

Bytes streebog(const Bytes& data) {
    return icrypto::streebogDigest(32, data);
}

// A key from the secret and the salt, stretched by repeated hashing.
Bytes stretch(const Bytes& secret, const Bytes& salt) {
    Bytes state = salt;
    state.insert(state.end(), secret.begin(), secret.end());
    Bytes value = streebog(state);
    for (int i = 1; i < kIterations; ++i) {
        Bytes round = value;
        round.insert(round.end(), state.begin(), state.end());
        value = streebog(round);
    }
    icrypto::wipeMemory(state.data(), state.size());
    return value;
}

// The stream that hides a secret: Streebog of the key, a label and a counter.
Bytes keystream(const Bytes& key, size_t length) {
    Bytes stream;
    for (uint8_t counter = 0; stream.size() < length; ++counter) {
        Bytes block = key;
        block.push_back('S');
        block.push_back(counter);
        const Bytes part = streebog(block);
        stream.insert(stream.end(), part.begin(), part.end());
    }
    stream.resize(length);
    return stream;
}

Bytes mac(const Bytes& key, const Bytes& data) {
    Bytes block = key;
    block.push_back('M');
    block.insert(block.end(), data.begin(), data.end());
    return streebog(block);
}

Bytes xorWith(const Bytes& data, const Bytes& stream) {
    Bytes out(data.size());
    for (size_t i = 0; i < data.size(); ++i) {
        out[i] = static_cast<uint8_t>(data[i] ^ stream[i]);
    }
    return out;
}

bool equalInTime(const Bytes& a, const Bytes& b) {
    if (a.size() != b.size()) {
        return false;
    }
    uint8_t difference = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        difference |= static_cast<uint8_t>(a[i] ^ b[i]);
    }
    return difference == 0;
}

void appendSized(Bytes& out, const Bytes& data) {
    out.push_back(static_cast<uint8_t>(data.size() >> 8));
    out.push_back(static_cast<uint8_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
}

// Reads a length-prefixed field; false when the file ends first.
bool readSized(const Bytes& in, size_t& position, Bytes& field) {
    if (position + 2 > in.size()) {
        return false;
    }
    const size_t length = (static_cast<size_t>(in[position]) << 8) | in[position + 1];
    position += 2;
    if (position + length > in.size()) {
        return false;
    }
    field.assign(in.begin() + static_cast<std::ptrdiff_t>(position),
                 in.begin() + static_cast<std::ptrdiff_t>(position + length));
    position += length;
    return true;
}

enum class Family { Gost2001, Gost2012_256, Gost2012_512 };

Family familyOf(const KeyAlgorithm& algorithm) {
    const std::string& oid = algorithm.signAlgorithmOid;
    if (oid == oid::kGost3410_2012_512WithGost3411_2012_512 || oid == oid::kGost3410_2012_512) {
        return Family::Gost2012_512;
    }
    if (oid == oid::kGost3410_2012_256WithGost3411_2012_256 || oid == oid::kGost3410_2012_256) {
        return Family::Gost2012_256;
    }
    return Family::Gost2001;
}

// The curve of a parameter set, as the one table of our primitives gives
// it (tc26 256 B, C and D are the CryptoPro A, B and C curves); a set of no
// curve takes CryptoPro-A, as the keys made before named no set.
unsigned curve256(const std::string& paramsOid) {
    return icrypto::gost3410CurveIndexByOid(paramsOid).value_or(1);
}

unsigned curve512(const std::string& paramsOid) {
    return icrypto::gost3410Curve512IndexByOid(paramsOid).value_or(1);
}

// The private key as a big-endian number the signer takes.
Bytes signingDigest(const KeyAlgorithm& algorithm, const Bytes& data) {
    Bytes digest = digestFor(algorithm, data);
    std::reverse(digest.begin(), digest.end());
    return digest;
}

}  // namespace

std::vector<Token> configuredTokens() {
    std::vector<Token> tokens;
    try {
        const auto json = readBoundedJsonFile(configPath());
        if (!json) {
            return tokens;
        }
        for (const auto& entry : json->value("tokens", nlohmann::json::array())) {
            tokens.push_back({entry.value("word", ""), entry.value("serial", ""),
                              entry.value("pin", ""), entry.value("folder", "")});
        }
    } catch (const std::exception& error) {
        // A broken configuration: no token answers, and the log says why.
        writeErrorLog(error.what());
    }
    return tokens;
}

bool isTokenPath(const std::string& path) {
    return std::any_of(messageProTokenLibraries.begin(), messageProTokenLibraries.end(),
                       [&](std::string_view word) { return startsWith(path, std::string(word)); });
}

std::optional<Location> locate(const std::string& cp1251Path) {
    const std::string path = utils::cp1251ToUtf8(cp1251Path);
    if (!isTokenPath(path)) {
        return Location{slashes(path), std::nullopt};
    }
    // The longest configured word that begins the path names its token.
    std::optional<Token> found;
    for (const Token& token : configuredTokens()) {
        if (!token.word.empty() && startsWith(path, token.word) &&
            (!found || token.word.size() > found->word.size())) {
            found = token;
        }
    }
    if (!found) {
        return std::nullopt;
    }
    std::string rest = slashes(path.substr(found->word.size()));
    if (!rest.empty() && rest[0] == ':') {
        rest.erase(0, 1);
    }
    while (!rest.empty() && rest[0] == '/') {
        rest.erase(0, 1);
    }
    if (rest.find("..") != std::string::npos) {
        return std::nullopt;  // a path that would leave the token's memory
    }
    return Location{rest.empty() ? found->folder : found->folder + "/" + rest, found};
}

std::optional<KeyAlgorithm> keyAlgorithm(const std::string& name) {
    const auto found = messageProParamSets.find(name);
    if (found == messageProParamSets.end()) {
        return std::nullopt;
    }
    KeyAlgorithm algorithm{name, std::string(found->second.signAlgorithm.oid),
                           std::string(found->second.paramsOid), 32};
    if (familyOf(algorithm) == Family::Gost2012_512) {
        algorithm.size = 64;
    }
    return algorithm;
}

PrivateKey::~PrivateKey() {
    icrypto::wipeMemory(privateKey.data(), privateKey.size());
}

PrivateKey generateKey(const KeyAlgorithm& algorithm) {
    for (;;) {
        PrivateKey key{algorithm, qs::getRandom(algorithm.size), {}};
        try {
            icrypto::Gost3410PublicKeyXY point;
            if (algorithm.size == 64) {
                const icrypto::Gost3410EC512Params params(curve512(algorithm.paramsOid));
                point = icrypto::gost3410PublicKey512(params, key.privateKey);
            } else {
                const icrypto::Gost3410ECParams params(curve256(algorithm.paramsOid));
                point = icrypto::gost3410PublicKey(params, key.privateKey);
            }
            key.publicKey = point.x;
            key.publicKey.insert(key.publicKey.end(), point.y.begin(), point.y.end());
            return key;
        } catch (const icrypto::InvalidPassword&) {
            // Zero or not below q: draw again.
        }
    }
}

Bytes newPseFile(const Bytes& master, const std::string& password) {
    const Bytes salt = qs::getRandom(kSaltSize);
    const Bytes key = stretch(bytesOf(password), salt);
    Bytes file = kPseMagic;
    file.insert(file.end(), salt.begin(), salt.end());
    const Bytes hidden = xorWith(master, keystream(key, master.size()));
    file.insert(file.end(), hidden.begin(), hidden.end());
    const Bytes tag = mac(key, file);
    file.insert(file.end(), tag.begin(), tag.end());
    return file;
}

std::optional<Bytes> openPseFile(const Bytes& file, const std::string& password) {
    constexpr size_t kMasterSize = 32;
    if (file.size() != kPseMagic.size() + kSaltSize + kMasterSize + kMacSize ||
        !std::equal(kPseMagic.begin(), kPseMagic.end(), file.begin())) {
        return std::nullopt;
    }
    const Bytes salt(file.begin() + 4, file.begin() + 4 + kSaltSize);
    const Bytes key = stretch(bytesOf(password), salt);
    const Bytes body(file.begin(), file.end() - kMacSize);
    if (!equalInTime(mac(key, body), Bytes(file.end() - kMacSize, file.end()))) {
        return std::nullopt;
    }
    const Bytes hidden(body.begin() + 4 + kSaltSize, body.end());
    return xorWith(hidden, keystream(key, hidden.size()));
}

Bytes encodeKeyFile(const PrivateKey& key, const Bytes& master, const std::string& password) {
    const Bytes salt = qs::getRandom(kSaltSize);
    Bytes secret = master;
    secret.insert(secret.end(), password.begin(), password.end());
    const Bytes protection = stretch(secret, salt);
    icrypto::wipeMemory(secret.data(), secret.size());
    Bytes file = kKeyMagic;
    appendSized(file, bytesOf(key.algorithm.name));
    appendSized(file, key.publicKey);
    file.insert(file.end(), salt.begin(), salt.end());
    appendSized(file, xorWith(key.privateKey, keystream(protection, key.privateKey.size())));
    const Bytes tag = mac(protection, file);
    file.insert(file.end(), tag.begin(), tag.end());
    return file;
}

std::optional<PrivateKey> readKeyFileHeader(const Bytes& file) {
    if (file.size() < kKeyMagic.size() + kMacSize ||
        !std::equal(kKeyMagic.begin(), kKeyMagic.end(), file.begin())) {
        return std::nullopt;
    }
    size_t position = kKeyMagic.size();
    Bytes name;
    Bytes publicKey;
    if (!readSized(file, position, name) || !readSized(file, position, publicKey)) {
        return std::nullopt;
    }
    const auto algorithm = keyAlgorithm(std::string(name.begin(), name.end()));
    if (!algorithm || publicKey.size() != 2 * algorithm->size) {
        return std::nullopt;
    }
    return PrivateKey{*algorithm, {}, publicKey};
}

std::optional<PrivateKey> decodeKeyFile(const Bytes& file, const Bytes& master,
                                        const std::string& password) {
    auto key = readKeyFileHeader(file);
    if (!key) {
        return std::nullopt;
    }
    size_t position = kKeyMagic.size();
    Bytes skipped;
    readSized(file, position, skipped);
    readSized(file, position, skipped);
    if (position + kSaltSize > file.size()) {
        return std::nullopt;
    }
    const Bytes salt(file.begin() + static_cast<std::ptrdiff_t>(position),
                     file.begin() + static_cast<std::ptrdiff_t>(position + kSaltSize));
    position += kSaltSize;
    Bytes hidden;
    if (!readSized(file, position, hidden) || position + kMacSize != file.size() ||
        hidden.size() != key->algorithm.size) {
        return std::nullopt;
    }
    Bytes secret = master;
    secret.insert(secret.end(), password.begin(), password.end());
    const Bytes protection = stretch(secret, salt);
    icrypto::wipeMemory(secret.data(), secret.size());
    const Bytes body(file.begin(), file.end() - kMacSize);
    if (!equalInTime(mac(protection, body), Bytes(file.end() - kMacSize, file.end()))) {
        return std::nullopt;
    }
    key->privateKey = xorWith(hidden, keystream(protection, hidden.size()));
    return key;
}

Bytes digestFor(const KeyAlgorithm& algorithm, const Bytes& data) {
    switch (familyOf(algorithm)) {
        case Family::Gost2012_512:
            return icrypto::streebogDigest(64, data);
        case Family::Gost2012_256:
            return icrypto::streebogDigest(32, data);
        case Family::Gost2001:
            break;
    }
    const icrypto::Gost28147 cipher(icrypto::kSboxHashCryptoPro);
    icrypto::Gost3411 digest(cipher, Bytes(32, 0));
    digest.update(data);
    return digest.final(false);
}

Bytes signData(const PrivateKey& key, const Bytes& data) {
    const Bytes digest = signingDigest(key.algorithm, data);
    icrypto::Prng prng;
    if (key.algorithm.size == 64) {
        const icrypto::Gost3410EC512Params params(curve512(key.algorithm.paramsOid));
        icrypto::PrngRandomSource random(prng.record());
        icrypto::Gost3410Signature512 signer(params, key.privateKey, random);
        return signer.sign(digest);
    }
    const icrypto::Gost3410ECParams params(curve256(key.algorithm.paramsOid));
    icrypto::Gost3410Signature signer(params, key.privateKey, prng);
    return signer.sign(digest);
}

bool verifyData(const KeyAlgorithm& algorithm, const Bytes& publicKey, const Bytes& data,
                const Bytes& signature) {
    const Bytes digest = signingDigest(algorithm, data);
    if (algorithm.size == 64) {
        const icrypto::Gost3410EC512Params params(curve512(algorithm.paramsOid));
        icrypto::Gost3410Signature512 verifier(params, publicKey);
        return verifier.verify(digest, signature);
    }
    const icrypto::Gost3410ECParams params(curve256(algorithm.paramsOid));
    icrypto::Gost3410Signature verifier(params, publicKey);
    return verifier.verify(digest, signature);
}

}  // namespace mespro_impl
