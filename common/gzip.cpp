#include "common/gzip.h"

#include <zlib.h>

#include <algorithm>

const std::runtime_error zlibCompressError("Ошибка сжатия данных с помощью zlib.");
const std::runtime_error zlibUncompressError("Ошибка распаковки данных с помощью zlib.");

namespace {

// Working buffers stay this small whatever the size of the data.
constexpr size_t kChunkSize = 16384;

// Window bits 15 plus 16: a 32 KiB window with the gzip wrapper (and only
// that wrapper when inflating).
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemoryLevel = 8;

class DeflateStream {
public:
    DeflateStream() {
        if (deflateInit2(&stream_, Z_BEST_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemoryLevel,
                         Z_DEFAULT_STRATEGY) != Z_OK) {
            throw zlibCompressError;
        }
    }
    ~DeflateStream() { deflateEnd(&stream_); }
    DeflateStream(const DeflateStream&) = delete;
    DeflateStream& operator=(const DeflateStream&) = delete;

    z_stream* get() { return &stream_; }

private:
    z_stream stream_{};
};

class InflateStream {
public:
    InflateStream() {
        if (inflateInit2(&stream_, kGzipWindowBits) != Z_OK) {
            throw zlibUncompressError;
        }
    }
    ~InflateStream() { inflateEnd(&stream_); }
    InflateStream(const InflateStream&) = delete;
    InflateStream& operator=(const InflateStream&) = delete;

    z_stream* get() { return &stream_; }

private:
    z_stream stream_{};
};

}  // namespace

namespace utils {

Bytes gzipCompress(const Bytes& data) {
    Bytes result;
    if (data.empty()) {
        return result;
    }
    DeflateStream deflater;
    z_stream* stream = deflater.get();
    uint8_t buffer[kChunkSize];
    size_t offset = 0;
    while (offset < data.size()) {
        const size_t slice = std::min(kChunkSize, data.size() - offset);
        const bool last = offset + slice == data.size();
        stream->next_in = const_cast<Bytef*>(data.data() + offset);
        stream->avail_in = static_cast<uInt>(slice);
        offset += slice;
        do {
            stream->next_out = buffer;
            stream->avail_out = kChunkSize;
            if (deflate(stream, last ? Z_FINISH : Z_NO_FLUSH) == Z_STREAM_ERROR) {
                throw zlibCompressError;
            }
            result.insert(result.end(), buffer, buffer + (kChunkSize - stream->avail_out));
        } while (stream->avail_out == 0);
    }
    return result;
}

Bytes gzipDecompress(const Bytes& stream) {
    Bytes result;
    if (stream.empty()) {
        return result;
    }
    InflateStream inflater;
    z_stream* z = inflater.get();
    uint8_t buffer[kChunkSize];
    size_t offset = 0;
    int status = Z_OK;
    while (offset < stream.size() && status != Z_STREAM_END) {
        const size_t slice = std::min(kChunkSize, stream.size() - offset);
        z->next_in = const_cast<Bytef*>(stream.data() + offset);
        z->avail_in = static_cast<uInt>(slice);
        offset += slice;
        do {
            z->next_out = buffer;
            z->avail_out = kChunkSize;
            status = inflate(z, Z_NO_FLUSH);
            switch (status) {
                case Z_NEED_DICT:
                case Z_STREAM_ERROR:
                case Z_DATA_ERROR:
                case Z_MEM_ERROR:
                    throw zlibUncompressError;
                default:
                    break;
            }
            result.insert(result.end(), buffer, buffer + (kChunkSize - z->avail_out));
        } while (z->avail_out == 0 && status != Z_STREAM_END);
    }
    // A stream that ends before its member's trailer has not been checked
    // against its CRC and length: its bytes cannot be trusted.
    if (status != Z_STREAM_END) {
        throw zlibUncompressError;
    }
    return result;
}

}  // namespace utils
