/*
 * Finds the port behind the first anchor in a configuration text and returns it or puts another in
 * its place; both ways go through listenPosition, so they agree on the place and on the error.
 */
#include "common/listen_port.h"

#include <algorithm>
#include <stdexcept>

#include "common/message_catalog.h"

namespace {

size_t listenPosition(std::string_view text) {
    const size_t position = text.find(kListenAnchor);
    if (position == std::string_view::npos) {
        throw std::runtime_error(libraryMessages.textString("QS-010002"));
    }
    return position;
}

}  // namespace

std::string readListenPort(std::string_view text) {
    return std::string(text.substr(listenPosition(text) + kListenAnchor.size(), kListenPortLength));
}

Bytes writeListenPort(const Bytes& config, std::string_view port) {
    std::string text(config.begin(), config.end());
    const size_t start = listenPosition(text) + kListenAnchor.size();
    const size_t oldLength = std::min(kListenPortLength, text.size() - start);
    if (oldLength != 0 && !port.empty()) {
        text.replace(start, oldLength, port);
    }
    return Bytes(text.begin(), text.end());
}
