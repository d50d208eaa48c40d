#include "host/dispatcher/document_text.h"

#include <emmintrin.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "common/command_params.h"
#include "common/hex.h"
#include "common/json_keys.h"

namespace {

// Text decoded between two releases of its pages: they cost a cheap fault
// each to map again from the file's cache, should the text be read again.
constexpr std::size_t kReleaseStep = 512 * 1024;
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

// The value of a hex digit, or -1.
int digitValue(unsigned char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c = static_cast<unsigned char>(c | 0x20);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The sixteen digits' values in chunk, when all sixteen are digits.
bool digitValues(__m128i chunk, __m128i& values) {
    const __m128i decimal = _mm_sub_epi8(chunk, _mm_set1_epi8('0'));
    const __m128i isDecimal = _mm_cmpeq_epi8(_mm_min_epu8(decimal, _mm_set1_epi8(9)), decimal);
    const __m128i letter =
        _mm_sub_epi8(_mm_or_si128(chunk, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
    const __m128i isLetter = _mm_cmpeq_epi8(_mm_min_epu8(letter, _mm_set1_epi8(5)), letter);
    if (_mm_movemask_epi8(_mm_or_si128(isDecimal, isLetter)) != 0xFFFF) {
        return false;
    }
    values = _mm_or_si128(_mm_and_si128(isDecimal, decimal),
                          _mm_and_si128(isLetter, _mm_add_epi8(letter, _mm_set1_epi8(10))));
    return true;
}

// Eight bytes from sixteen digit values, high nibble first, each in the low
// half of a 16-bit lane.
__m128i pairBytes(__m128i values) {
    const __m128i high = _mm_slli_epi16(_mm_and_si128(values, _mm_set1_epi16(0x00FF)), 4);
    return _mm_or_si128(high, _mm_srli_epi16(values, 8));
}

// Decodes digit pairs from begin on into out up to end or to the first pair
// that is not two digits; answers the characters decoded (an even count).
std::size_t decodeDigitPairs(const char* begin, const char* end, uint8_t* out) {
    const char* in = begin;
    while (end - in >= 32) {
        __m128i first;
        __m128i second;
        if (!digitValues(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), first) ||
            !digitValues(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16)), second)) {
            break;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                         _mm_packus_epi16(pairBytes(first), pairBytes(second)));
        in += 32;
        out += 16;
    }
    while (end - in >= 2) {
        const int high = digitValue(static_cast<unsigned char>(in[0]));
        const int low = digitValue(static_cast<unsigned char>(in[1]));
        if (high < 0 || low < 0) {
            break;
        }
        *out++ = static_cast<uint8_t>(high << 4 | low);
        in += 2;
    }
    return static_cast<std::size_t>(in - begin);
}

Bytes decodeHex(std::string_view text, bool releaseText) {
    HexDigitAppender appender(text.size() / 2);
    const char* const end = text.data() + text.size();
    for (const char* step = text.data(); step < end;) {
        const char* stepEnd = step + std::min<std::size_t>(kReleaseStep, end - step);
        if (appender.append(step, stepEnd) != stepEnd) {
            // An odd length or a non-digit: the decoder's own error.
            return utils::fromHex(text.data(), text.size());
        }
        if (releaseText) {
            releasePages(step, stepEnd);
        }
        step = stepEnd;
    }
    return appender.take();
}

// The first write to each page of a fresh buffer costs a fault; on a
// virtual machine a fault costs far more than the page's bytes (256 MiB
// decoded took 4.4 s of faults in 4 KiB pages, 0.05-0.2 s in 2 MiB ones), and
// the decoder runs on the event loop. A buffer of a few huge pages or more
// asks for them; the system may still give small ones.
constexpr std::size_t kHugePageBytes = 2 * 1024 * 1024;
constexpr std::size_t kHugeBufferBytes = 2 * kHugePageBytes;

void askForHugePages(const uint8_t* begin, std::size_t size) {
    const auto start = reinterpret_cast<std::uintptr_t>(begin);
    const std::uintptr_t first = (start + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
    const std::uintptr_t last = (start + size) & ~(kHugePageBytes - 1);
    if (last > first) {
        // Only advice: without it the buffer works the same, more slowly.
        (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
}

// Linux 5.14 and later; older headers lack the name.
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// The decoder tells the populator of its progress once per this many bytes.
constexpr std::size_t kReportStep = 1024 * 1024;

}  // namespace

PagePopulator::PagePopulator(uint8_t* begin, std::size_t size, std::size_t ahead)
    : begin_(begin), size_(size), ahead_(ahead) {
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // No thread: the writer's own first touches map the pages.
    }
}

PagePopulator::~PagePopulator() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void PagePopulator::written(std::size_t size) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        written_ = size;
    }
    changed_.notify_all();
}

std::size_t PagePopulator::populated() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return populated_;
}

void PagePopulator::run() {
    const std::size_t page = pageSize();
    const auto start = reinterpret_cast<std::uintptr_t>(begin_);
    // Steps end on huge-page boundaries of the address space, so that each
    // asks for whole huge pages where the buffer has them.
    const auto stepEnd = [&](std::size_t from) {
        const std::uintptr_t next = (start + from + kStepBytes) & ~(kStepBytes - 1);
        return std::min(size_, static_cast<std::size_t>(next - start));
    };
    std::unique_lock<std::mutex> lock(mutex_);
    while (populated_ < size_) {
        changed_.wait(lock, [&] { return stopping_ || populated_ < written_ + ahead_; });
        if (stopping_) {
            return;
        }
        const std::size_t from = populated_;
        const std::size_t to = stepEnd(from);
        lock.unlock();
        // Whole pages only; the first may hold what precedes the buffer and
        // the last what follows it: populating leaves what a page holds as
        // it is.
        const std::uintptr_t first = (start + from) & ~(page - 1);
        const std::uintptr_t last = (start + to + page - 1) & ~(page - 1);
        const int result =
            ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
        const int error = errno;
        lock.lock();
        if (result != 0 && error != EINTR && error != EAGAIN) {
            // EINVAL: a kernel before 5.14 knows no such advice. ENOMEM and
            // the like: the writer's faults will say what is wrong.
            return;
        }
        if (result == 0) {
            populated_ = to;
        }
    }
}

HexDigitAppender::HexDigitAppender(std::size_t maxBytes) {
    bytes_.reserve(maxBytes);
    if (maxBytes >= kHugeBufferBytes) {
        askForHugePages(bytes_.data(), maxBytes);
        populator_ = std::make_unique<PagePopulator>(bytes_.data(), maxBytes, kPopulateAheadBytes);
    }
}

HexDigitAppender::~HexDigitAppender() = default;

Bytes HexDigitAppender::take() {
    // The populator writes nothing, but its pages are the buffer's: it ends
    // before the buffer leaves.
    populator_.reset();
    return std::move(bytes_);
}

const char* HexDigitAppender::append(const char* begin, const char* end) {
    const std::size_t room = bytes_.capacity() - bytes_.size();
    end = begin + std::min<std::size_t>(end - begin, 2 * room);
    while (begin != end) {
        const char* pieceEnd = begin + std::min<std::size_t>(end - begin, 2 * staging_.size());
        const std::size_t decoded = decodeDigitPairs(begin, pieceEnd, staging_.data());
        // Appended within the reserved room: the elements are made from the
        // staged bytes, with no zeros written before them.
        bytes_.insert(bytes_.end(), staging_.data(), staging_.data() + decoded / 2);
        if (populator_ != nullptr && bytes_.size() >= nextReport_) {
            populator_->written(bytes_.size());
            nextReport_ = bytes_.size() + kReportStep;
        }
        begin += decoded;
        if (begin != pieceEnd) {
            break;
        }
    }
    return begin;
}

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
