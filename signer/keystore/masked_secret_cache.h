#pragma once

// PINs and passwords kept in memory only XOR-masked, under a mask drawn
// once per owner. Every copy the cache held is overwritten with zeros before
// its memory is given back: when an entry is replaced or erased, when the
// cache is cleared and when it is destroyed.

#include <map>
#include <string>

namespace testsupport {
class SecretCacheProbe;
}

// Each UTF-16 unit XORed with the mask unit at the same index modulo the
// mask's length; the same call unmasks. An empty mask changes nothing.
std::u16string maskWideString(const std::u16string& text, const std::u16string& mask);

// Overwrites the units with zeros, then empties the text.
void wipeWideString(std::u16string& text) noexcept;

// 32 UTF-16 units from 64 random bytes of the operating system, little-endian;
// qs::GetRandomError when the random source fails.
std::u16string makeCacheMask();

class MaskedSecretCache {
public:
    explicit MaskedSecretCache(std::u16string mask) : mask_(std::move(mask)) {}
    ~MaskedSecretCache();
    MaskedSecretCache(const MaskedSecretCache&) = delete;
    MaskedSecretCache& operator=(const MaskedSecretCache&) = delete;

    void put(const std::string& key, const std::u16string& secret);
    // The unmasked secret; false when the key has none.
    bool get(const std::string& key, std::u16string& secret) const;
    bool contains(const std::string& key) const { return entries_.count(key) != 0; }
    void erase(const std::string& key);
    void clear();

private:
    // Reads the stored (masked) form, for the tests that check nothing is
    // kept in clear.
    friend class testsupport::SecretCacheProbe;

    std::u16string mask_;
    std::map<std::string, std::u16string> entries_;
};
