/*
 * Turns messages into length-prefixed frames on a stream socket and back. A frame is a four-byte
 * big-endian body length, then the verb and the texts, each behind its own four-byte length; "ok"
 * without texts is 00 00 00 06 00 00 00 02 6F 6B. Receiving waits for data, reads the header,
 * checks the size, reads the body and splits it. Closed, broken and malformed channels all end in
 * PeerGone.
 */
#include "platform/dialog-channel/dialog_protocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/files/write_all.h"

namespace dialogs {

namespace {

// More than any certificate or path; a larger frame is not ours.
constexpr uint32_t kMaxFrame = 16u << 20;

// The platform layer sits below the foundation library's wipe, so it calls
// the C library's own, which the compiler may not drop either.
void wipeText(std::string& text) {
    // Must come before clear(), which sets the size to zero and would leave nothing to overwrite.
    explicit_bzero(text.data(), text.size());
    text.clear();
}

// Highest byte first: 70000 becomes 00 01 11 70.
void appendLength(std::string& frame, size_t length) {
    const auto value = static_cast<uint32_t>(length);
    for (int shift = 24; shift >= 0; shift -= 8) {
        frame.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
}

// Moves offset past the length only on success. The offset must not exceed the frame's size, or
// the unsigned subtraction wraps.
bool readLength(const std::string& frame, size_t& offset, uint32_t& length) {
    if (frame.size() - offset < 4) {
        return false;
    }
    length = 0;
    for (int i = 0; i < 4; ++i) {
        // The cast keeps bytes from 0x80 up from being sign-extended into the higher bits.
        length = (length << 8) | static_cast<uint8_t>(frame[offset + i]);
    }
    offset += 4;
    return true;
}

// A stream may deliver fewer bytes than asked for, so it reads on until size is reached.
void readAll(int fd, char* data, size_t size) {
    while (size > 0) {
        const ssize_t got = ::read(fd, data, size);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            throw PeerGone();
        }
        data += got;
        size -= static_cast<size_t>(got);
    }
}

// Waits until fd can be read; false when the time ran out.
bool waitReadable(int fd, int timeoutMs) {
    pollfd entry{fd, POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&entry, 1, timeoutMs);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            throw PeerGone();
        }
        return ready > 0;
    }
}

}  // namespace

Message::~Message() {
    wipeText(verb);
    for (std::string& text : texts) {
        wipeText(text);
    }
}

// Returns a reference, so the empty answer has to be a static object that outlives the call.
const std::string& Message::text(size_t index) const {
    static const std::string kNone;
    return index < texts.size() ? texts[index] : kNone;
}

bool sendMessage(int fd, const Message& message) {
    std::string body;
    appendLength(body, message.verb.size());
    body += message.verb;
    for (const std::string& text : message.texts) {
        appendLength(body, text.size());
        body += text;
    }
    std::string frame;
    frame.reserve(body.size() + 4);
    appendLength(frame, body.size());
    frame += body;
    const bool sent = platform::writeAll(fd, frame.data(), frame.size(), platform::Sink::kSocket);
    wipeText(body);
    wipeText(frame);
    return sent;
}

std::optional<Message> receiveMessage(int fd, int timeoutMs) {
    if (!waitReadable(fd, timeoutMs)) {
        return std::nullopt;
    }
    char header[4];
    readAll(fd, header, sizeof header);
    size_t offset = 0;
    uint32_t size = 0;
    readLength(std::string(header, sizeof header), offset, size);
    // Checked before the body is allocated, because the size is whatever the peer sent.
    if (size > kMaxFrame) {
        throw PeerGone();
    }
    std::string body(size, '\0');
    readAll(fd, body.data(), body.size());
    Message message;
    offset = 0;
    bool first = true;
    while (offset < body.size()) {
        uint32_t length = 0;
        // Compares with what is left instead of adding to offset: a six-byte body whose text
        // claims nine bytes has only two left.
        if (!readLength(body, offset, length) || body.size() - offset < length) {
            wipeText(body);
            throw PeerGone();
        }
        if (first) {
            message.verb.assign(body, offset, length);
            first = false;
        } else {
            message.texts.emplace_back(body, offset, length);
        }
        offset += length;
    }
    wipeText(body);
    // An empty body never entered the loop, so there is no verb.
    if (first) {
        throw PeerGone();
    }
    return message;
}

}  // namespace dialogs
