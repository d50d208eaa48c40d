#include "signer/keystore/key_store_container.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "common/message_catalog.h"
#include "common/text_utils.h"
#include "pki/crypto/prng.h"
#include "signer/keystore/key_store_cipher.h"
#include "signer/keystore/key_store_errors.h"

namespace keystorefile {
namespace {

constexpr size_t kContentKeySize = 32;
constexpr size_t kContentIvSize = 8;
constexpr size_t kContentMacKeySize = 32;

bool isDigit(uint8_t byte) {
    return byte >= '0' && byte <= '9';
}

// "11", a line break, then digits: the first, plain-text file format.
bool isOldTextFormat(const Bytes& file) {
    return file.size() >= 8 && file[0] == '1' && file[1] == '1' &&
           (file[2] == '\r' || file[2] == '\n') && (file[3] == '\n' || isDigit(file[3])) &&
           std::all_of(file.begin() + 4, file.begin() + 8, isDigit);
}

bool startsWith(const Bytes& file, std::initializer_list<uint8_t> prefix) {
    return file.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), file.begin());
}

bool isOldBinaryFormat(const Bytes& file) {
    if (startsWith(file, {0x69, 0x7C, 0x0B, 0x88, 0xD3, 0x2D, 0x64, 0x9A})) {
        return true;
    }
    return startsWith(file, {'e', 'D', 'W', 'F', 0x02, 0x00}) && file.size() >= 8 &&
           (file[6] == 0x06 || file[6] == 0x13) && file[7] == 0x00;
}

[[noreturn]] void throwBadFormat() {
    throw std::invalid_argument(providerMessages.textString("CP-009002"));
}

Bytes openContentBlock(const Bytes& file, std::u16string_view password) {
    if (file.size() < kHeaderSize) {
        throwBadFormat();
    }
    const Bytes salt(file.begin(), file.begin() + kSaltSize);
    const Bytes encryptedBlock(file.begin() + kSaltSize, file.begin() + kHeaderSize);
    return KeyStoreCipher::fromPassword(salt, password)
        .transform(encryptedBlock, CipherMode::kDecrypt);
}

}  // namespace

void checkHeader(const Bytes& file, std::u16string_view containerPassword) {
    if (isOldTextFormat(file) || isOldBinaryFormat(file)) {
        throw OldVersionFileKeyStoreError();
    }
    try {
        Bytes block = openContentBlock(file, containerPassword);
        utils::wipe(block);
    } catch (const std::exception&) {
        throw NotFileKeyStoreError();
    }
}

Bytes decode(const Bytes& file, std::u16string_view password) {
    Bytes block = openContentBlock(file, password);
    const KeyStoreCipher content = KeyStoreCipher::fromContentBlock(block);
    utils::wipe(block);
    return content.transform(Bytes(file.begin() + kHeaderSize, file.end()), CipherMode::kDecrypt);
}

Bytes encode(const Bytes& xmlPart, std::u16string_view password) {
    icrypto::Prng prng;
    const Bytes salt = prng.generate(kSaltSize);
    Bytes block = prng.generate(kContentKeySize);
    Bytes iv = prng.generate(kContentIvSize);
    Bytes macKey = prng.generate(kContentMacKeySize);
    block.insert(block.end(), iv.begin(), iv.end());
    block.insert(block.end(), macKey.begin(), macKey.end());
    utils::wipe(iv);
    utils::wipe(macKey);

    const Bytes sealedBlock =
        KeyStoreCipher::fromPassword(salt, password).transform(block, CipherMode::kEncrypt);
    const Bytes sealedXml =
        KeyStoreCipher::fromContentBlock(block).transform(xmlPart, CipherMode::kEncrypt);
    utils::wipe(block);

    Bytes file = salt;
    file.insert(file.end(), sealedBlock.begin(), sealedBlock.end());
    file.insert(file.end(), sealedXml.begin(), sealedXml.end());
    return file;
}

}  // namespace keystorefile
