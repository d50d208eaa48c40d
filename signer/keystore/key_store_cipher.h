#pragma once

// The cryptographic layer of the key-store file: the password derivation and
// the key set (GOST 28147-89 counter mode plus its MAC) that encrypts the
// content-key block, the XML part and each private key.

#include <string>
#include <string_view>

#include "common/bytes.h"

// The input repeated cyclically up to the next multiple of 32 bytes; empty
// stays empty, a multiple of 32 is returned as it is.
Bytes repeatToBlockSize(const Bytes& data);

// 32 bytes derived from salt, password and a 32-byte diversifier with 1024
// extra GOST R 34.11-94 iterations. A salt under 32 bytes throws
// std::invalid_argument with the text of CP-009003.
Bytes derivePasswordKey(const Bytes& salt, std::u16string_view password, const Bytes& diversifier);

// The container password of every key-store file: the registry value
// "KeyStoreContainerPassword" under "Software\QUOLT\QUOLT Signer Host" when
// it is set and not empty, else the built-in default.
std::u16string containerPassword();

enum class CipherMode : int { kEncrypt = 0, kDecrypt = 1 };

// The key set that encrypts one piece of data. Its bytes are wiped when it
// goes.
class KeyStoreCipher {
public:
    // The container key set of a file: key, MAC key and IV derived from the
    // salt and the container password.
    static KeyStoreCipher fromPassword(const Bytes& salt, std::u16string_view password);
    // The content key set from a plain content-key block: key | IV | MAC key.
    // A block under 40 bytes throws std::invalid_argument (CP-009002).
    static KeyStoreCipher fromContentBlock(const Bytes& block);
    // The cipher of one private key: the key is the hash of the key id text
    // and the key password, there is no MAC and the IV is fixed.
    static KeyStoreCipher forKeyMaterial(std::string_view keyIdText, std::u16string_view password);

    KeyStoreCipher(Bytes key, Bytes macKey, Bytes iv);
    KeyStoreCipher(KeyStoreCipher&& other) noexcept = default;
    KeyStoreCipher& operator=(KeyStoreCipher&& other) noexcept = default;
    KeyStoreCipher(const KeyStoreCipher&) = delete;
    KeyStoreCipher& operator=(const KeyStoreCipher&) = delete;
    ~KeyStoreCipher();

    // Encrypting appends the MAC of the plain text when there is a MAC key;
    // decrypting with a MAC key cuts the last 4 bytes off and checks them
    // against the MAC of the decrypted text (FileKeyStoreCheckSumError).
    // Data under 4 bytes throws std::invalid_argument (CP-009002).
    Bytes transform(const Bytes& data, CipherMode mode) const;

    // The 4-byte GOST 28147-89 MAC of the data under the MAC key.
    Bytes mac(const Bytes& data) const;

    const Bytes& key() const noexcept { return key_; }
    const Bytes& macKey() const noexcept { return macKey_; }
    const Bytes& iv() const noexcept { return iv_; }

private:
    Bytes key_;
    Bytes macKey_;
    Bytes iv_;
};
