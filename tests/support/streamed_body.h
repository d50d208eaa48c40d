#pragma once

#include <string>
#include <string_view>

#include "host/dispatcher/document_stream.h"

namespace testsupport {

// What the server keeps of body when it arrives in pieces of pieceSize and
// each piece passes stream first, as the host's module has it.
inline std::string keptOfStreamedBody(DocumentStream& stream, std::string_view body,
                                      size_t pieceSize) {
    std::string kept;
    for (size_t at = 0; at < body.size(); at += pieceSize) {
        const std::string_view piece = body.substr(at, pieceSize);
        const BodyPieceCut cut = stream.feed(piece, at + pieceSize >= body.size());
        kept.append(piece.substr(0, cut.dropBegin));
        kept.append(cut.restore);
        kept.append(piece.substr(cut.dropEnd));
    }
    return kept;
}

}  // namespace testsupport
