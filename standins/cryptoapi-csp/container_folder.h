#pragma once

// The containers of one provider type, each a folder under
// $XDG_DATA_HOME/quolt/capi/<type>/. A container's folder is named by the hex
// of its name's bytes, so no name (whatever slashes or dots it holds) can
// reach outside; folders are 0700 and files 0600, replaced atomically.
//
// A container is addressed by its plain name, by its fully qualified name
// "\\.\QUOLT\<name>" or by its unique name "QUOLT-<hex of the name>".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"

namespace capi_csp {

// The key pair a container holds, numbers big-endian.
struct StoredKey {
    uint32_t algorithmId = 0;
    std::string paramSetOid;
    std::string hashOid;
    Bytes privateKey;
    Bytes publicKey;  // X then Y
};

// The CSP's own folder under the data home.
std::string capiDataFolder(const std::string& dataHome);
// The file's bytes; empty when it cannot be read.
Bytes readWhole(const std::string& path);
// A temporary 0600 file beside the target, flushed and renamed over it;
// std::runtime_error when that fails.
void replaceFile(const std::string& path, const Bytes& data);
// The folder and every missing one on the way, each 0700.
bool makePrivateFolders(const std::string& folder);

std::string fullyQualifiedName(const std::string& name);
std::string uniqueName(const std::string& name);
// The plain name of any of the three forms.
std::string plainName(const std::string& name);

class ContainerFolder {
public:
    ContainerFolder(uint32_t providerType, const std::string& name);

    const std::string& name() const { return name_; }
    bool exists() const;
    // False when the container already exists or its folder cannot be made.
    bool create();
    bool remove();

    std::optional<StoredKey> readKey() const;
    void writeKey(const StoredKey& key);
    Bytes readCertificate() const;
    void writeCertificate(const Bytes& der);

    // The plain names of the type's containers, in folder order.
    static std::vector<std::string> list(uint32_t providerType);

private:
    static std::string typeFolder(uint32_t providerType);
    std::string path(const char* file) const;

    std::string name_;
    std::string folder_;
};

}  // namespace capi_csp
