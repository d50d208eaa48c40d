#include "pki/pem.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/base64.h"
#include "common/message_catalog.h"
#include "common/shared_constants.h"

namespace {

constexpr std::size_t kLineLength = 64;

bool contains(const Bytes& data, std::string_view marker) {
    return std::search(data.begin(), data.end(), marker.begin(), marker.end()) != data.end();
}

[[noreturn]] void throwNotPem() {
    throw std::invalid_argument(x509Messages.textString("X509-002002"));
}

Bytes pemToDer(const Bytes& armoured, std::string_view begin, std::string_view end) {
    if (!contains(armoured, begin)) {
        throwNotPem();
    }
    std::string text;
    text.reserve(armoured.size());
    for (uint8_t byte : armoured) {
        if (byte != '\n' && byte != '\r') {
            text.push_back(static_cast<char>(byte));
        }
    }
    const std::size_t bodyStart = text.find(begin) + begin.size();
    // The end marker must close the text and must not share bytes with the
    // begin marker; otherwise the body would have no sound bounds.
    if (text.size() < bodyStart + end.size() ||
        std::string_view(text).substr(text.size() - end.size()) != end) {
        throwNotPem();
    }
    const std::size_t bodyLength = text.size() - end.size() - bodyStart;
    return utils::base64Decode(std::string_view(text).substr(bodyStart, bodyLength));
}

}  // namespace

bool isPemCertificate(const Bytes& data) {
    return contains(data, pem::kCertificateBegin);
}

bool isPemCrl(const Bytes& data) {
    return contains(data, pem::kCrlBegin);
}

Bytes pemToDerCertificate(const Bytes& text) {
    return pemToDer(text, pem::kCertificateBegin, pem::kCertificateEnd);
}

Bytes pemToDerCrl(const Bytes& text) {
    return pemToDer(text, pem::kCrlBegin, pem::kCrlEnd);
}

Bytes derToPemCertificate(const Bytes& der) {
    if (isPemCertificate(der)) {
        return der;
    }
    const std::string encoded = utils::base64Encode(der);
    std::string text;
    text.reserve(encoded.size() + encoded.size() / kLineLength + 64);
    text.append(pem::kCertificateBegin).push_back('\n');
    std::size_t position = 0;
    while (encoded.size() - position > kLineLength) {
        text.append(encoded, position, kLineLength).push_back('\n');
        position += kLineLength;
    }
    text.append(encoded, position).push_back('\n');
    text.append(pem::kCertificateEnd).push_back('\n');
    return Bytes(text.begin(), text.end());
}
