#pragma once

// Key-store files for tests and fixtures, made with the format functions:
// "std" GOST R 34.10-2001 keys from known raw private keys and passwords.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/algorithm_entries.h"
#include "common/filesys.h"
#include "signer/keystore/file_key_record.h"
#include "signer/keystore/key_store_cipher.h"
#include "signer/keystore/key_store_container.h"
#include "signer/keystore/key_store_document.h"

namespace keystoretest {

struct StdKey {
    std::string alias;
    Bytes rawKey;  // 32 bytes, big-endian
    std::u16string password;
    std::string paramsOid = "1.2.643.2.2.35.2";
    uint64_t externalKeyId = 0;
};

inline std::shared_ptr<FileKeyRecord> makeStdRecord(const std::string& storeId, const StdKey& key) {
    auto record = std::make_shared<FileKeyRecord>(
        storeId, key.alias, 1, Algorithm(algorithms::kGost3410_2001), key.paramsOid, "std",
        ccom::KeyContainer{}, Bytes{});
    record->setExternalKeyId(key.externalKeyId);
    record->setEncodedKey(protectPrivateKey(key.rawKey, fileKeyIdText(*record), key.password));
    return record;
}

// Writes a key-store file holding the keys, under the container password of
// this installation.
inline void writeStdKeyStore(const std::string& path, const std::vector<StdKey>& keys,
                             const Bytes& crc2Rand = {}) {
    std::map<std::string, std::shared_ptr<KeyRecord>> records;
    for (const StdKey& key : keys) {
        records[key.alias] = makeStdRecord(path, key);
    }
    const Bytes xml = buildKeyStoreDocument(crc2Rand, records);
    filesys::writeFile(path, keystorefile::encode(xml, containerPassword()));
}

}  // namespace keystoretest
