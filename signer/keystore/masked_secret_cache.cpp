#include "signer/keystore/masked_secret_cache.h"

#include "common/random.h"
#include "pki/crypto/secure_wipe.h"

std::u16string maskWideString(const std::u16string& text, const std::u16string& mask) {
    std::u16string result = text;
    if (mask.empty()) {
        return result;
    }
    for (size_t i = 0; i < result.size(); ++i) {
        result[i] = static_cast<char16_t>(result[i] ^ mask[i % mask.size()]);
    }
    return result;
}

void wipeWideString(std::u16string& text) noexcept {
    icrypto::wipeMemory(text.data(), text.size() * sizeof(char16_t));
    text.clear();
}

std::u16string makeCacheMask() {
    Bytes random = qs::getRandom(64);
    std::u16string mask(32, u'\0');
    for (size_t i = 0; i < mask.size(); ++i) {
        mask[i] = static_cast<char16_t>(random[2 * i] | (random[2 * i + 1] << 8));
    }
    icrypto::wipeMemory(random.data(), random.size());
    return mask;
}

MaskedSecretCache::~MaskedSecretCache() {
    clear();
    wipeWideString(mask_);
}

void MaskedSecretCache::put(const std::string& key, const std::u16string& secret) {
    std::u16string masked = maskWideString(secret, mask_);
    auto& entry = entries_[key];
    wipeWideString(entry);
    // Swapping keeps the new buffer; the old one is wiped with `masked`.
    entry.swap(masked);
    wipeWideString(masked);
}

bool MaskedSecretCache::get(const std::string& key, std::u16string& secret) const {
    const auto found = entries_.find(key);
    if (found == entries_.end()) {
        return false;
    }
    secret = maskWideString(found->second, mask_);
    return true;
}

void MaskedSecretCache::erase(const std::string& key) {
    const auto found = entries_.find(key);
    if (found != entries_.end()) {
        wipeWideString(found->second);
        entries_.erase(found);
    }
}

void MaskedSecretCache::clear() {
    for (auto& [key, secret] : entries_) {
        wipeWideString(secret);
    }
    entries_.clear();
}
