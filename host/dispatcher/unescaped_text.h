#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// A text of a request body that JSON writes with escapes ("\/", "\u002B"),
// read by the JSON parser a piece at a time: a text of any size costs the
// memory of one piece. Each piece ends where the parser may stop and start
// again (never inside an escape, between the two escapes of a surrogate
// pair, or inside a UTF-8 character), so the pieces read as the whole text
// reads, and a text the parser refuses is refused with the parser's error.

// The characters read per piece.
inline constexpr std::size_t kUnescapePieceBytes = 64 * 1024;

// The text between the quotes, unescaped, handed to write a piece at a time.
// With releaseText the text is a private, read-only mapping of a file, whose
// pages go back to the system once read. Throws the parser's error.
void unescapeJsonText(std::string_view text, const std::function<void(std::string_view)>& write,
                      bool releaseText = false, std::size_t pieceBytes = kUnescapePieceBytes);

// The text unescaped into a file of the folder where the host keeps its
// temporary files, and read from there, mapped, for as long as this lives.
// The file never has a name anyone could open (or one only until it is open,
// where the file system has no unnamed files): it goes with this, or with
// the process, whatever ends the request.
class UnescapedTextFile {
public:
    // beforeWrite is told of the bytes about to be written, before they are,
    // and throws to stop the writing. Throws the parser's error for a text
    // it refuses, and std::system_error when the file cannot be made or
    // written (its text names no path).
    UnescapedTextFile(std::string_view text, const std::string& folder, bool releaseText,
                      const std::function<void(uint64_t)>& beforeWrite);
    ~UnescapedTextFile();
    UnescapedTextFile(const UnescapedTextFile&) = delete;
    UnescapedTextFile& operator=(const UnescapedTextFile&) = delete;

    std::string_view text() const;

private:
    void* mapping_ = nullptr;
    std::size_t size_ = 0;
};
