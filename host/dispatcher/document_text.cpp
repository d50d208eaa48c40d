#include "host/dispatcher/document_text.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "common/hex.h"
#include "common/json_keys.h"
#include "signer/commands/command_params.h"

namespace {

// Text decoded per step: the slice's bytes stay in the cache until they are
// appended, and the pages released after each step keep the text held small.
constexpr std::size_t kSliceText = 512 * 1024;
constexpr std::size_t kStagingBytes = 64 * 1024;

std::size_t pageSize() {
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

void releasePages(const char* begin, const char* end) {
    const std::size_t page = pageSize();
    const auto first = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) & ~(page - 1);
    const auto last = reinterpret_cast<std::uintptr_t>(end) & ~(page - 1);
    if (last > first) {
        // Only a hint for memory use: a failure leaves the pages where they are.
        (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
    }
}

Bytes decodeHex(std::string_view text, bool releaseText) {
    if (text.size() % 2 != 0) {
        // The decoder's own error for an odd length.
        return utils::fromHex(text.data(), text.size());
    }
    Bytes bytes;
    bytes.reserve(text.size() / 2);
    uint8_t staging[kStagingBytes];
    const char* released = text.data();
    for (std::size_t slice = 0; slice < text.size(); slice += kSliceText) {
        const std::size_t sliceEnd = std::min(text.size(), slice + kSliceText);
        for (std::size_t at = slice; at < sliceEnd; at += 2 * kStagingBytes) {
            const std::size_t end = std::min(sliceEnd, at + 2 * kStagingBytes);
            utils::hexDecodeChunk(text.data() + at, text.data() + end, staging);
            // Appended within the reserved room: the elements are made from
            // the staged bytes, with no zeros written before them.
            bytes.insert(bytes.end(), staging, staging + (end - at) / 2);
        }
        if (releaseText) {
            releasePages(released, text.data() + sliceEnd);
            released = text.data() + sliceEnd;
        }
    }
    return bytes;
}

}  // namespace

Bytes decodeDocumentText(std::string_view text, std::string_view format, bool releaseText) {
    if (format == jsonkey::byte_format::kHex) {
        return decodeHex(text, releaseText);
    }
    Bytes bytes = decodeBytes(text, format);
    if (releaseText) {
        releaseMappedText(text);
    }
    return bytes;
}

void releaseMappedText(std::string_view text) {
    releasePages(text.data(), text.data() + text.size());
}
