#pragma once

#include <string_view>

#include "common/bytes.h"

// The bytes of a document's text cut out of a request body, decoded for the
// one buffer the library signs. Hex, the usual form, is decoded a slice at a
// time and appended to the buffer, which is never zero-filled first; with
// releaseText the pages of text already decoded go back to the system on the
// way, so that the worker holds the text and its bytes at once only for a
// slice. releaseText is for a text in a private, read-only mapping of a file
// (a spooled body): its pages come back from the file if read again. Throws
// as decodeBytes does for a text that does not decode.
Bytes decodeDocumentText(std::string_view text, std::string_view format, bool releaseText);

// Hands the pages of the text back to the system, but for the one that holds
// its end (it may hold what follows, unread); the same condition as
// releaseText above.
void releaseMappedText(std::string_view text);
