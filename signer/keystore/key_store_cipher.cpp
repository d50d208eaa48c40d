#include "signer/keystore/key_store_cipher.h"

#include <algorithm>
#include <stdexcept>

#include "common/code_pages.h"
#include "common/host_settings.h"
#include "common/message_catalog.h"
#include "common/registry_values.h"
#include "common/text_utils.h"
#include "pki/crypto/gost28147.h"
#include "pki/crypto/gost3411.h"
#include "signer/keystore/key_store_constants.h"
#include "signer/keystore/key_store_errors.h"

namespace {

constexpr size_t kBlockSize = 32;
constexpr size_t kSaltSize = 32;
constexpr size_t kMacSize = icrypto::kGost28147MacSize;
constexpr int kExtraIterations = 1024;

template <size_t N>
Bytes toBytes(const std::array<uint8_t, N>& value) {
    return Bytes(value.begin(), value.end());
}

[[noreturn]] void throwBadFormat() {
    throw std::invalid_argument(providerMessages.textString("CP-009002"));
}

// Every cipher of the format works with the first built-in substitution set.
const icrypto::Gost28147& cipherTables() {
    static const icrypto::Gost28147 tables(icrypto::kSboxHashTest);
    return tables;
}

}  // namespace

Bytes repeatToBlockSize(const Bytes& data) {
    if (data.empty()) {
        return {};
    }
    const size_t size = (data.size() + kBlockSize - 1) / kBlockSize * kBlockSize;
    Bytes out(size);
    for (size_t i = 0; i < size; ++i) {
        out[i] = data[i % data.size()];
    }
    return out;
}

Bytes derivePasswordKey(const Bytes& salt, std::u16string_view password, const Bytes& diversifier) {
    if (salt.size() < kSaltSize) {
        throw std::invalid_argument(providerMessages.textString("CP-009003"));
    }
    Bytes extendedPassword = repeatToBlockSize(utils::utf16ToBigEndian(password));
    const Bytes extendedSalt = repeatToBlockSize(salt);

    icrypto::Gost3411 hash(cipherTables(), toBytes(keystoreformat::kHashStartVector));
    hash.update(extendedPassword);
    hash.update(extendedSalt);
    hash.update(diversifier);
    Bytes result = hash.final(false);
    utils::wipe(extendedPassword);
    for (int i = 0; i < kExtraIterations; ++i) {
        hash.update(result);
        Bytes next = hash.final(false);
        utils::wipe(result);
        result = std::move(next);
    }
    return result;
}

std::u16string containerPassword() {
    const auto configured = readRegistryString(RegistryRoot::CurrentUser, kHostSettingsKey,
                                               keystoreformat::kContainerPasswordValue);
    if (configured && !configured->empty()) {
        return utils::utf8ToUtf16(*configured);
    }
    return keystoreformat::kDefaultContainerPassword;
}

KeyStoreCipher KeyStoreCipher::fromPassword(const Bytes& salt, std::u16string_view password) {
    Bytes key = derivePasswordKey(salt, password, toBytes(keystoreformat::kKeyDiversifier));
    Bytes macKey = derivePasswordKey(salt, password, toBytes(keystoreformat::kMacKeyDiversifier));
    Bytes ivSource = derivePasswordKey(salt, password, toBytes(keystoreformat::kIvDiversifier));
    Bytes iv(ivSource.begin(), ivSource.begin() + icrypto::kGost28147BlockSize);
    utils::wipe(ivSource);
    return KeyStoreCipher(std::move(key), std::move(macKey), std::move(iv));
}

KeyStoreCipher KeyStoreCipher::fromContentBlock(const Bytes& block) {
    constexpr size_t kKeyEnd = icrypto::kGost28147KeySize;
    constexpr size_t kIvEnd = kKeyEnd + icrypto::kGost28147BlockSize;
    if (block.size() < kIvEnd) {
        throwBadFormat();
    }
    return KeyStoreCipher(Bytes(block.begin(), block.begin() + kKeyEnd),
                          Bytes(block.begin() + kIvEnd, block.end()),
                          Bytes(block.begin() + kKeyEnd, block.begin() + kIvEnd));
}

KeyStoreCipher KeyStoreCipher::forKeyMaterial(std::string_view keyIdText,
                                              std::u16string_view password) {
    Bytes input = utils::utf16ToBigEndian(utils::utf8ToUtf16(keyIdText));
    Bytes passwordBytes = utils::utf16ToBigEndian(password);
    input.insert(input.end(), passwordBytes.begin(), passwordBytes.end());
    utils::wipe(passwordBytes);
    Bytes key = icrypto::gost3411Hash(input);
    utils::wipe(input);
    std::reverse(key.begin(), key.end());
    return KeyStoreCipher(std::move(key), {}, toBytes(keystoreformat::kKeyMaterialIv));
}

KeyStoreCipher::KeyStoreCipher(Bytes key, Bytes macKey, Bytes iv)
    : key_(std::move(key)), macKey_(std::move(macKey)), iv_(std::move(iv)) {}

KeyStoreCipher::~KeyStoreCipher() {
    utils::wipe(key_);
    utils::wipe(macKey_);
    utils::wipe(iv_);
}

Bytes KeyStoreCipher::transform(const Bytes& data, CipherMode mode) const {
    if (data.size() < kMacSize) {
        throwBadFormat();
    }
    const bool withMac = mode == CipherMode::kDecrypt && !macKey_.empty();
    const Bytes body = withMac ? Bytes(data.begin(), data.end() - kMacSize) : data;
    icrypto::Gost28147Ctr ctr(cipherTables(), iv_, key_);
    Bytes out = ctr.transform(body);
    if (mode == CipherMode::kEncrypt && !macKey_.empty()) {
        const Bytes tag = mac(body);
        out.insert(out.end(), tag.begin(), tag.end());
    }
    if (withMac) {
        const Bytes tag = mac(out);
        if (!std::equal(tag.begin(), tag.end(), data.end() - kMacSize)) {
            Bytes discarded = std::move(out);
            utils::wipe(discarded);
            throw FileKeyStoreCheckSumError();
        }
    }
    return out;
}

Bytes KeyStoreCipher::mac(const Bytes& data) const {
    icrypto::Gost28147Mac mac(cipherTables(), macKey_);
    mac.update(data);
    return mac.final();
}
