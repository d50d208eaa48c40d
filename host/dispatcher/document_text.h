#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/bytes.h"

// The bytes of a document's text cut out of a request body, decoded for the
// one buffer the library signs. Hex, the usual form, is decoded sixteen
// digits at a time and appended to the buffer, which is never zero-filled
// first; with releaseText the pages of text already decoded go back to the
// system on the way, so that the worker holds the text and its bytes at once
// only for a slice. releaseText is for a text in a private, read-only mapping
// of a file (a spooled body): its pages come back from the file if read
// again. Throws as decodeBytes does for a text that does not decode.
Bytes decodeDocumentText(std::string_view text, std::string_view format, bool releaseText);

// Hands the pages of the text back to the system, but for the one that holds
// its end (it may hold what follows, unread); the same condition as
// releaseText above.
void releaseMappedText(std::string_view text);

// Hex digit pairs (either case) decoded into one growing buffer, a piece of
// text at a time, as a scan meets them. The buffer is reserved for the most
// bytes there can be, and only written, never zero-filled: its pages are
// touched once, by the bytes themselves. A buffer of some mebibytes asks for
// huge pages, whose faults are few where each fault is dear.
class HexDigitAppender {
public:
    explicit HexDigitAppender(std::size_t maxBytes);

    // Decodes the pairs of [begin, end) up to the first pair that is not two
    // digits, and answers where it stopped: end, or that pair's first
    // character. Never beyond maxBytes in all.
    const char* append(const char* begin, const char* end);

    Bytes take() { return std::move(bytes_); }

    // The bytes so far; their place stays while they fit in maxBytes, so
    // another thread may read those already appended.
    const uint8_t* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    // Drops the bytes from size on.
    void truncate(std::size_t size) { bytes_.resize(std::min(size, bytes_.size())); }

private:
    Bytes bytes_;
    // Small enough to stay in the cache until it is appended.
    std::array<uint8_t, 8 * 1024> staging_;
};
