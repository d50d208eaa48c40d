#include "host/dispatcher/document_text.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <thread>

#include "common/command_params.h"
#include "common/hex.h"
#include "common/json_keys.h"

namespace {

// Text decoded per task and step: the staged bytes stay in the cache until
// they are appended, and the pages released after each step keep the text
// held small. A large text is decoded by a few tasks at once.
constexpr std::size_t kSliceText = 512 * 1024;
constexpr std::size_t kParallelText = 4 * 1024 * 1024;
constexpr unsigned kMaxLanes = 4;

std::size_t laneCount(std::size_t textLength) {
    if (textLength < kParallelText) {
        return 1;
    }
    const unsigned threads = std::thread::hardware_concurrency();
    return std::clamp(threads, 1u, kMaxLanes);
}

std::size_t pageSize() {
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

// From the page that holds begin up to the one that holds end, which may
// hold text not read yet: back-to-back ranges leave no page behind. Bytes
// before the text on its first page come back from the file like the rest.
void releasePages(const char* begin, const char* end) {
    const std::size_t page = pageSize();
    const auto first = reinterpret_cast<std::uintptr_t>(begin) & ~(page - 1);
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
    const std::size_t lanes = laneCount(text.size());
    const std::size_t stepText = lanes * kSliceText;
    // Default-initialised: the decoder writes every staged byte.
    const std::unique_ptr<uint8_t[]> staging(new uint8_t[stepText / 2]);
    for (std::size_t step = 0; step < text.size(); step += stepText) {
        const char* begin = text.data() + step;
        const std::size_t length = std::min(stepText, text.size() - step);
        utils::runInChunks(length, (length + kSliceText - 1) / kSliceText, kSliceText,
                           [begin, &staging](std::size_t from, std::size_t to) {
                               utils::hexDecodeChunk(begin + from, begin + to,
                                                     staging.get() + from / 2);
                           });
        // Appended within the reserved room: the elements are made from the
        // staged bytes, with no zeros written before them.
        bytes.insert(bytes.end(), staging.get(), staging.get() + length / 2);
        if (releaseText) {
            releasePages(begin, begin + length);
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
