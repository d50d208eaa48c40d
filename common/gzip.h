#pragma once

#include <stdexcept>

#include "common/bytes.h"

// The failures of gzip compression and decompression. Callers catch
// std::runtime_error; these two objects only hold the texts, and every
// failure throws a copy.
extern const std::runtime_error zlibCompressError;
extern const std::runtime_error zlibUncompressError;

namespace utils {

// Wraps data in a single gzip member (deflate level 9). Empty data gives an
// empty result, without even a gzip header.
Bytes gzipCompress(const Bytes& data);

// Unwraps the first gzip member of stream; whatever follows that member is
// ignored. A bare zlib or raw deflate stream, a corrupt member, and a member
// cut short before its trailer all throw a copy of zlibUncompressError. An
// empty stream gives an empty result.
Bytes gzipDecompress(const Bytes& stream);

}  // namespace utils
