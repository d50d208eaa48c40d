#pragma once

// What the MESSAGE-PRO stand-in keeps on disk: PSE folders (a PSE master key
// under the PSE password in "pse.dat", the private key in "00000001.key"
// under the master key and the key password), the tokens it emulates and
// where their PSE paths land, and the keys' algorithms.

#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"

namespace mespro_impl {

inline constexpr const char* kPseFile = "pse.dat";
inline constexpr const char* kKeyFile = "00000001.key";

// An emulated token from $XDG_CONFIG_HOME/quolt/mespro.json: the word its
// paths begin with, its serial text, its PIN and the folder that stands for
// its memory.
struct Token {
    std::string word;
    std::string serial;
    std::string pin;
    std::string folder;
};

// The tokens of the configuration; none without one.
std::vector<Token> configuredTokens();

// True when the path begins with one of the token libraries' words.
bool isTokenPath(const std::string& path);

// Where a PSE or file path lands: a folder path on disk (UTF-8) and, for a
// token path, the token. std::nullopt for a token path whose token is absent.
struct Location {
    std::string path;
    std::optional<Token> token;
};
std::optional<Location> locate(const std::string& cp1251Path);

// A key algorithm of the library by its name.
struct KeyAlgorithm {
    std::string name;
    std::string signAlgorithmOid;  // the key's signature algorithm, as the table gives it
    std::string paramsOid;
    unsigned size = 32;  // bytes of the private key
};
std::optional<KeyAlgorithm> keyAlgorithm(const std::string& name);

// A private key with its public point (X then Y, big-endian).
struct PrivateKey {
    KeyAlgorithm algorithm;
    Bytes privateKey;
    Bytes publicKey;
    ~PrivateKey();
};

PrivateKey generateKey(const KeyAlgorithm& algorithm);

// The PSE master key: made new under a password, opened with one.
Bytes newPseFile(const Bytes& master, const std::string& password);
std::optional<Bytes> openPseFile(const Bytes& file, const std::string& password);

// The key file: algorithm name and public key in clear, the private key
// encrypted and authenticated under the master key and the key password.
Bytes encodeKeyFile(const PrivateKey& key, const Bytes& master, const std::string& password);
// The algorithm name and public key; std::nullopt for a malformed file.
std::optional<PrivateKey> readKeyFileHeader(const Bytes& file);
// The whole key; std::nullopt for a wrong master key or password.
std::optional<PrivateKey> decodeKeyFile(const Bytes& file, const Bytes& master,
                                        const std::string& password);

// The digest a key signs (least significant byte first, as CMS carries it).
Bytes digestFor(const KeyAlgorithm& algorithm, const Bytes& data);
// r ‖ s over the data.
Bytes signData(const PrivateKey& key, const Bytes& data);
// publicKey X ‖ Y big-endian; signature r ‖ s.
bool verifyData(const KeyAlgorithm& algorithm, const Bytes& publicKey, const Bytes& data,
                const Bytes& signature);

}  // namespace mespro_impl
