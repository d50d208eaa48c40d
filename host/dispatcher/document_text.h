#pragma once

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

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

// Makes the pages of one buffer ready ahead of the thread that writes it,
// front to back: a thread of its own asks the system to map them
// (MADV_POPULATE_WRITE), so that the writer's first touch of a page costs no
// fault and the fresh page is zeroed on this thread instead. It keeps at
// most `ahead` bytes beyond what the writer reported: a body that stalls
// has no more of its buffer mapped than that. Where the system cannot
// populate pages, or the thread cannot start, the writer takes its faults
// as it would without it.
class PagePopulator {
public:
    PagePopulator(uint8_t* begin, std::size_t size, std::size_t ahead);
    // Waits for the populating under way, one step at most.
    ~PagePopulator();
    PagePopulator(const PagePopulator&) = delete;
    PagePopulator& operator=(const PagePopulator&) = delete;

    // The writer has written [0, size).
    void written(std::size_t size);

    // How far the pages were made ready (for the tests).
    std::size_t populated() const;
    // Whether the thread runs, or ran until it reached the end.
    bool started() const { return thread_.joinable(); }

    // Bytes populated in one step: one huge page.
    static constexpr std::size_t kStepBytes = 2 * 1024 * 1024;

private:
    void run();

    uint8_t* const begin_;
    const std::size_t size_;
    const std::size_t ahead_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t written_ = 0;
    std::size_t populated_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

// Hex digit pairs (either case) decoded into one growing buffer, a piece of
// text at a time, as a scan meets them. The buffer is reserved for the most
// bytes there can be, and only written, never zero-filled: its pages are
// touched once, by the bytes themselves. A buffer of some mebibytes asks for
// huge pages, whose faults are few where each fault is dear, and has them
// populated ahead of the decoder by a PagePopulator, so that the decoder
// (on the event loop) only copies.
class HexDigitAppender {
public:
    explicit HexDigitAppender(std::size_t maxBytes);
    ~HexDigitAppender();
    HexDigitAppender(const HexDigitAppender&) = delete;
    HexDigitAppender& operator=(const HexDigitAppender&) = delete;

    // How far ahead of the decoder the pages are populated.
    static constexpr std::size_t kPopulateAheadBytes = 32 * 1024 * 1024;

    // Decodes the pairs of [begin, end) up to the first pair that is not two
    // digits, and answers where it stopped: end, or that pair's first
    // character. Never beyond maxBytes in all.
    const char* append(const char* begin, const char* end);

    Bytes take();

    // The bytes so far; their place stays while they fit in maxBytes, so
    // another thread may read those already appended.
    const uint8_t* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    // Drops the bytes from size on.
    void truncate(std::size_t size) { bytes_.resize(std::min(size, bytes_.size())); }

private:
    Bytes bytes_;
    std::unique_ptr<PagePopulator> populator_;
    // The size at which the populator hears of the decoder next.
    std::size_t nextReport_ = 0;
    // Small enough to stay in the cache until it is appended.
    std::array<uint8_t, 8 * 1024> staging_;
};
