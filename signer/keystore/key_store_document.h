#pragma once

// The plain XML document inside a key-store file: the root "KeyStore" with
// its version and the optional CRC2_RAND bytes, and one "Entry" per key.

#include <map>
#include <memory>
#include <string>

#include "common/bytes.h"
#include "signer/keystore/file_key_record.h"

struct KeyStoreContent {
    // Carried unchanged from read to write; empty when the file had none.
    Bytes crc2Rand;
    // By trimmed alias; a later entry with the same alias replaces an earlier
    // one.
    std::map<std::string, std::shared_ptr<FileKeyRecord>> keys;
};

// The document text with its terminating zero, keys in alias order. Each key
// must be a FileKeyRecord (std::logic_error with the text of CP-009001).
Bytes buildKeyStoreDocument(const Bytes& crc2Rand,
                            const std::map<std::string, std::shared_ptr<KeyRecord>>& keys);

// Reads a document up to its first zero byte; every child of the root
// becomes a record of the store. XMLParseError for text that does not parse,
// EmptyKeyAlias for an entry without alias; errors of an entry fail the
// whole document.
KeyStoreContent parseKeyStoreDocument(const Bytes& xmlPart, const std::string& storeId);
