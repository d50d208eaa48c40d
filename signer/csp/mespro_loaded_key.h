#pragma once

// The MESSAGE-PRO library keeps one private key, with the certificates, CAs
// and CRLs that go with it, loaded for the whole process, and loading the key
// runs the library's password stretch, which costs far more than the
// signature itself. This record says which container loaded what the library
// holds now, for which site and under which passwords, so that the container
// can sign again without loading the key again while nothing else has
// touched the library's lists.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace mespro {

class LoadedKey {
public:
    // Who loaded the key and with what: the site of the request and the PSE
    // and key passwords as the password cache masks them.
    struct Holder {
        uint64_t container = 0;
        std::string site;
        std::string maskedPsePassword;
        std::string maskedKeyPassword;
        bool operator==(const Holder&) const = default;
    };

    // The process's one record.
    static LoadedKey& instance();
    // A number that names one container for the life of the process.
    static uint64_t newContainerId();

    // The library's key or lists are about to change: nobody holds them.
    void forget();
    // Forgets only what container holds; true when it held the key.
    bool release(uint64_t container);
    // Forgets unless container holds the key (it reloads its own lists).
    void forgetUnlessHeldBy(uint64_t container);
    // After a successful load of the key and the user certificates.
    void hold(const Holder& holder);
    // After the CAs and CRLs were loaded as well; only for the holder.
    void holdAuthorities(uint64_t container);

    // True when the library holds the key that holder loaded, with the same
    // site and passwords (and the CAs and CRLs too, when withAuthorities).
    bool holds(const Holder& holder, bool withAuthorities) const;

private:
    bool heldBy(uint64_t container) const;

    mutable std::mutex mutex_;
    std::optional<Holder> holder_;
    bool authorities_ = false;
};

// Forgets the loaded key when the scope ends, however it ends: whatever an
// operation changed in a PSE or in the library's lists is loaded afresh.
class LoadedKeyChange {
public:
    LoadedKeyChange() = default;
    ~LoadedKeyChange() { LoadedKey::instance().forget(); }
    LoadedKeyChange(const LoadedKeyChange&) = delete;
    LoadedKeyChange& operator=(const LoadedKeyChange&) = delete;
};

}  // namespace mespro
