#pragma once

// Where the provider gets the key stores and machine facts that are not
// its own: the file store factory, the CSP and vendor-library containers and
// the look at what is installed. The provider is given one source; tests give
// it stores held in memory.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/bytes.h"

class KeyStore;

class KeyStoreSources {
public:
    using OpenStores = std::map<std::string, std::shared_ptr<KeyStore>>;

    virtual ~KeyStoreSources() = default;

    // Kinds 1 (key-store file), 5 (key-file folder) and 7 (Crypto-COM
    // folder); id is the file or folder path.
    virtual std::shared_ptr<KeyStore> openFileKeyStore(int32_t kind, const std::string& id,
                                                       bool createNew) = 0;
    // Kind 6; id is the PSE path.
    virtual std::shared_ptr<KeyStore> openMessageProContainer(const std::string& id,
                                                              bool createNew) = 0;
    // Kinds 2, 4, 8 (and 9, which no CSP serves).
    virtual std::shared_ptr<KeyStore> openCapiContainer(int32_t kind, const std::string& name,
                                                        bool createNew) = 0;
    // The PC/SC reader names, in the order the service lists them.
    virtual std::vector<std::string> readers() = 0;
    // Kind 0: the device class that detection picks for the reader's card.
    virtual std::shared_ptr<KeyStore> hardwareDevice(const std::string& readerName) = 0;
    // Kind 3: the Zembra device in the reader.
    virtual std::shared_ptr<KeyStore> zembraDevice(const std::string& readerName) = 0;
    // The container names of a CSP kind.
    virtual std::vector<std::string> containers(int32_t kind) = 0;
    // The crypto types usable on this machine, sorted, limited to the filter
    // when it is not empty.
    virtual std::vector<std::string> available(const std::vector<std::string>& filter) = 0;
    virtual std::string version(const std::string& cryptoType, const OpenStores& openStores) = 0;
    // CMS enveloped data through CryptoAPI for a CSP crypto type, after the
    // CSP's own check (its missing-CSP error).
    virtual std::vector<Bytes> cspEncrypt(const std::string& cryptoType,
                                          const std::vector<Bytes>& recipients,
                                          const std::vector<Bytes>& data,
                                          const std::string& algorithmOid) = 0;
    virtual std::vector<Bytes> cspDecrypt(const std::string& cryptoType,
                                          const std::vector<Bytes>& messages) = 0;
    // The key's certificate into the user's "MY" store with the container
    // as its key provider; FunctionNotImplemented for a store that is not a
    // CryptoAPI container.
    virtual void installCertificateToSystemStore(KeyStore& store, const std::string& alias,
                                                 const Bytes& certificate) = 0;
};

// The sources of this machine: key-store files and folders, and the CSPs and
// vendor libraries as they answer where they are not installed.
std::shared_ptr<KeyStoreSources> machineKeyStoreSources();
