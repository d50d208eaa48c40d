#pragma once

// The encrypted container of a key-store file:
//   salt (32) | content-key block under the container key set (72 + MAC 4)
//   | XML part under the content key set (n + MAC 4)
// The content-key block holds the content key, IV and MAC key, all drawn
// anew at every write, so two writes of one document never look alike.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/bytes.h"

namespace keystorefile {

inline constexpr size_t kSaltSize = 32;
inline constexpr size_t kHeaderSize = 108;  // salt and the encrypted block
inline constexpr uint64_t kMinFileSize = 112;
inline constexpr uint64_t kMaxFileSize = 1024 * 1024;

// Refuses the three older file formats (OldVersionFileKeyStoreError) and any
// file whose content-key block does not open under the container password
// (NotFileKeyStoreError).
void checkHeader(const Bytes& file, std::u16string_view containerPassword);

// The plain XML part (the document text and its terminating zero).
// FileKeyStoreCheckSumError when a MAC does not match; a file shorter than
// the header throws std::invalid_argument (CP-009002).
Bytes decode(const Bytes& file, std::u16string_view password);

// A new container around the plain XML part, with fresh salt and keys.
Bytes encode(const Bytes& xmlPart, std::u16string_view password);

}  // namespace keystorefile
