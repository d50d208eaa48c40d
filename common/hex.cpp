#include "common/hex.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <future>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "common/message_catalog.h"

namespace utils {
namespace {

constexpr std::size_t kParallelChunkSize = 10 * 1024 * 1024;
constexpr char kDigits[] = "0123456789ABCDEF";

// Both digits of every byte value, ready to be copied as one 16-bit unit.
constexpr std::array<std::array<char, 2>, 256> makeDigitPairs() {
    std::array<std::array<char, 2>, 256> pairs{};
    for (std::size_t byte = 0; byte < 256; ++byte) {
        pairs[byte] = {kDigits[byte >> 4], kDigits[byte & 0x0F]};
    }
    return pairs;
}
constexpr auto kDigitPairs = makeDigitPairs();

// Digit values shifted into the high or the low nibble; a non-digit sets bit 8,
// so that one test after a run of bytes tells whether any digit was bad.
constexpr uint16_t kBadDigit = 0x100;
constexpr std::array<uint16_t, 256> makeNibbles(unsigned shift) {
    std::array<uint16_t, 256> nibbles{};
    for (unsigned c = 0; c < 256; ++c) {
        uint16_t value = kBadDigit;
        if (c >= '0' && c <= '9') {
            value = static_cast<uint16_t>(c - '0');
        } else if (c >= 'A' && c <= 'F') {
            value = static_cast<uint16_t>(c - 'A' + 10);
        } else if (c >= 'a' && c <= 'f') {
            value = static_cast<uint16_t>(c - 'a' + 10);
        }
        nibbles[c] = value == kBadDigit ? kBadDigit : static_cast<uint16_t>(value << shift);
    }
    return nibbles;
}
constexpr auto kHighNibbles = makeNibbles(4);
constexpr auto kLowNibbles = makeNibbles(0);

[[noreturn]] void throwNotHex() {
    throw std::invalid_argument(baseMessages.text("QS-0005"));
}

std::size_t chunkSizeFor(std::size_t total, std::size_t tasks) {
    return tasks > 1 ? total / tasks : total;
}

}  // namespace

void hexEncodeChunk(const uint8_t* begin, const uint8_t* end, char* out) {
    for (const uint8_t* in = begin; in != end; ++in, out += 2) {
        std::memcpy(out, kDigitPairs[*in].data(), 2);
    }
}

void hexDecodeChunk(const char* begin, const char* end, uint8_t* out) {
    if ((end - begin) % 2 != 0) {
        throwNotHex();
    }
    const auto* in = reinterpret_cast<const unsigned char*>(begin);
    const auto* last = reinterpret_cast<const unsigned char*>(end);
    // Checking once per block keeps the inner loop free of branches.
    constexpr std::size_t kBlock = 256;
    while (in != last) {
        const std::size_t pairs = std::min<std::size_t>(kBlock, (last - in) / 2);
        uint16_t bad = 0;
        for (std::size_t i = 0; i < pairs; ++i) {
            const uint16_t value = kHighNibbles[in[2 * i]] | kLowNibbles[in[2 * i + 1]];
            bad |= value;
            out[i] = static_cast<uint8_t>(value);
        }
        if (bad & kBadDigit) {
            throwNotHex();
        }
        in += 2 * pairs;
        out += pairs;
    }
}

std::size_t hexTaskCount(std::size_t length, unsigned hardwareThreads) {
    const std::size_t chunks = (length + kParallelChunkSize - 1) / kParallelChunkSize;
    const std::size_t limit = hardwareThreads == 0 ? 2 : hardwareThreads;
    return std::min(chunks, limit);
}

void runInChunks(std::size_t total, std::size_t chunkCount, std::size_t chunkSize,
                 const std::function<void(std::size_t begin, std::size_t end)>& worker) {
    if (chunkCount == 0) {
        return;
    }
    std::vector<std::future<void>> tasks;
    tasks.reserve(chunkCount - 1);
    std::exception_ptr failure;
    try {
        for (std::size_t i = 0; i + 1 < chunkCount; ++i) {
            const std::size_t begin = i * chunkSize;
            const std::size_t end = begin + chunkSize;
            try {
                tasks.push_back(std::async(std::launch::async, worker, begin, end));
            } catch (const std::system_error&) {
                tasks.push_back(std::async(std::launch::deferred, worker, begin, end));
            }
        }
        worker((chunkCount - 1) * chunkSize, total);
    } catch (...) {
        failure = std::current_exception();
    }
    // Every started task has to finish before the caller's buffers go away.
    std::exception_ptr taskFailure;
    for (auto& task : tasks) {
        try {
            task.get();
        } catch (...) {
            if (!taskFailure) {
                taskFailure = std::current_exception();
            }
        }
    }
    if (taskFailure) {
        std::rethrow_exception(taskFailure);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

std::string toHex(const uint8_t* data, std::size_t size) {
    std::string text(2 * size, '\0');
    hexEncodeChunk(data, data + size, text.data());
    return text;
}

std::string toHex(const Bytes& bytes) {
    return toHex(bytes.data(), bytes.size());
}

std::string toHexParallel(const uint8_t* data, std::size_t size) {
    std::string text(2 * size, '\0');
    if (size == 0) {
        return text;
    }
    const std::size_t tasks = hexTaskCount(size, std::thread::hardware_concurrency());
    char* out = text.data();
    runInChunks(size, tasks, chunkSizeFor(size, tasks),
                [data, out](std::size_t begin, std::size_t end) {
                    hexEncodeChunk(data + begin, data + end, out + 2 * begin);
                });
    return text;
}

std::string toHexParallel(const Bytes& bytes) {
    return toHexParallel(bytes.data(), bytes.size());
}

Bytes fromHex(const char* text, std::size_t length) {
    if (length % 2 != 0) {
        throwNotHex();
    }
    Bytes bytes(length / 2);
    hexDecodeChunk(text, text + length, bytes.data());
    return bytes;
}

Bytes fromHex(std::string_view text) {
    return fromHex(text.data(), text.size());
}

Bytes fromHexParallel(const char* text, std::size_t length) {
    if (length % 2 != 0) {
        throwNotHex();
    }
    Bytes bytes(length / 2);
    if (length == 0) {
        return bytes;
    }
    const std::size_t tasks = hexTaskCount(length, std::thread::hardware_concurrency());
    // Chunks start on a digit pair.
    const std::size_t chunkSize = chunkSizeFor(length, tasks) & ~static_cast<std::size_t>(1);
    uint8_t* out = bytes.data();
    runInChunks(length, tasks, chunkSize, [text, out](std::size_t begin, std::size_t end) {
        hexDecodeChunk(text + begin, text + end, out + begin / 2);
    });
    return bytes;
}

Bytes fromHexParallel(std::string_view text) {
    return fromHexParallel(text.data(), text.size());
}

std::string numberToHex(uint64_t value, std::size_t byteCount, bool keepLeadingZeros) {
    if (byteCount > sizeof(value)) {
        byteCount = sizeof(value);
    }
    std::string text;
    text.reserve(2 * byteCount);
    bool keep = keepLeadingZeros;
    for (std::size_t i = byteCount; i-- > 0;) {
        const unsigned byte = static_cast<unsigned>(value >> (8 * i)) & 0xFF;
        if (keep || (byte >> 4) != 0) {
            text += kDigits[byte >> 4];
            text += kDigits[byte & 0x0F];
            keep = true;
        } else if ((byte & 0x0F) != 0) {
            text += kDigits[byte & 0x0F];
            keep = true;
        }
    }
    return text;
}

}  // namespace utils
