#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"

class ReadBreaks;

// A forward scan over a JSON text that knows just enough JSON to skip values
// and find keys; any surprise ends it without a result. It reads the
// envelope of every request: the body-kind scan and the cut of large texts
// (large_params.h) over a whole body, and the look of a document stream for
// its text (document_head.h) over the part of a body that has arrived, which
// tells a text that stopped early (atEnd) from one that is no JSON.
class JsonScanner {
public:
    // With releaseScanned, the text is a private, read-only mapping of a
    // file, and the whole pages of long strings are dropped as the scan
    // passes them (they come back from the file when read). With breaks,
    // the scan tells them what it passed of long strings as it goes, and
    // whatever they throw ends it.
    explicit JsonScanner(std::string_view text, bool releaseScanned = false,
                         ReadBreaks* breaks = nullptr)
        : text_(text), releaseScanned_(releaseScanned), breaks_(breaks) {}

    void skipBlanks();
    // Takes c after blanks; false, taking only the blanks, when it is not
    // there.
    bool take(char c);
    bool peek(char c);
    std::size_t position() const { return position_; }
    // Whether the scan has reached the end of the text: a step that failed
    // there may succeed on a longer text, one that failed before it cannot.
    bool atEnd() const { return position_ >= text_.size(); }

    // A key at the current place as the parser reads it, escapes decoded;
    // a key too long to be one the scans look for comes back as it was
    // written. Nothing when there is no string or it is malformed.
    std::optional<std::string> key();
    // As key, but nothing for a key too long to decode: where any key may
    // matter, a key left as written could stand for one read otherwise.
    std::optional<std::string> decodedKey();

    // Skips one value and answers its text.
    std::optional<std::string_view> value();

    // A string at the current place: its raw content and whether only the
    // JSON parser can read it (an escape, a control character or a byte
    // outside ASCII in it). Nothing when there is none.
    std::optional<std::string_view> string(bool& needsParser);

    // As string, for a text that is most likely hex digits: they are decoded
    // into bytes as the scan passes them. bytes holds them when every
    // character up to the closing quote was one of an even number of digits,
    // and nothing otherwise (the text is then scanned as any other).
    std::optional<std::string_view> hexString(bool& needsParser, std::optional<Bytes>& bytes);

    // Skips any one value; false when the text ends or breaks first, or when
    // it nests deeper than a request may (every body passes here, and a
    // page's deep nesting must not run the worker's stack out).
    bool skipValue(std::size_t depth = 0);

private:
    // A key, decoded; one too long to decode is answered as written, or
    // not at all.
    std::optional<std::string> readKey(bool longAsWritten);
    // Scans on from position to the end of the string whose text begins at
    // start; the text up to position holds nothing the parser must see.
    std::optional<std::string_view> stringFrom(std::size_t start, bool& needsParser);
    // The first quote, backslash, control character or non-ASCII byte from
    // position on; the text's size when there is none.
    std::size_t nextSpecial(std::size_t position);
    // The text [from, to) was scanned: its pages go when they may, and the
    // breaks hear of it.
    void passed(std::size_t from, std::size_t to, bool release);
    // The most the scan passes between two looks at the breaks: a
    // release's step, or less when the breaks come sooner.
    std::size_t scanStep() const;

    // Scanned text dropped per step, half a megabyte: the pages cost a cheap
    // fault each to map again from the file's cache when the text is read.
    static constexpr std::size_t kReleaseStep = 512 * 1024;

    std::string_view text_;
    bool releaseScanned_;
    ReadBreaks* breaks_;
    std::size_t position_ = 0;
};
