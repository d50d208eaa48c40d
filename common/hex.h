#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace utils {

// Two upper-case digits per byte, high nibble first.
std::string toHex(const uint8_t* data, std::size_t size);
std::string toHex(const Bytes& bytes);

// The same text as toHex, computed in 10 MiB chunks on several threads.
std::string toHexParallel(const uint8_t* data, std::size_t size);
std::string toHexParallel(const Bytes& bytes);

// Digits of either case. An odd length or a non-digit throws
// std::invalid_argument with the text of QS-0005.
Bytes fromHex(const char* text, std::size_t length);
Bytes fromHex(std::string_view text);

// The same bytes and errors as fromHex, computed in chunks on several threads.
Bytes fromHexParallel(const char* text, std::size_t length);
Bytes fromHexParallel(std::string_view text);

// The low byteCount bytes of value (at most 8), most significant first, in
// upper-case digits. Unless keepLeadingZeros is set, leading zero digits are
// dropped, so 0 gives an empty text.
std::string numberToHex(uint64_t value, std::size_t byteCount, bool keepLeadingZeros);

// Writes 2·(end − begin) digits from out on.
void hexEncodeChunk(const uint8_t* begin, const uint8_t* end, char* out);
// Writes (end − begin) / 2 bytes from out on; throws the QS-0005 error for an
// odd length or a non-digit (out may then hold part of the result).
void hexDecodeChunk(const char* begin, const char* end, uint8_t* out);

// How many tasks the parallel hex forms use for an input of length units when
// the runtime reports hardwareThreads threads (0: unknown, taken as 2).
std::size_t hexTaskCount(std::size_t length, unsigned hardwareThreads);

// Splits [0, total) into chunkCount ranges of chunkSize (the last one runs to
// total) and calls worker(begin, end) for each: all but the last as
// asynchronous tasks (deferred to this thread when no thread can be started),
// the last on the calling thread. Waits for every task; the first exception in
// chunk order is rethrown.
void runInChunks(std::size_t total, std::size_t chunkCount, std::size_t chunkSize,
                 const std::function<void(std::size_t begin, std::size_t end)>& worker);

}  // namespace utils
