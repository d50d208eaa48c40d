#include "host/dispatcher/unescaped_text.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "common/json_moving_parse.h"
#include "host/dispatcher/document_text.h"

namespace {

// Past a piece's size, the characters a well-formed text has at most before
// a place where a piece may end: a surrogate pair of two escapes. A text
// with none that far is malformed there, and the piece's parse says so.
constexpr std::size_t kLongestGroup = 12;

bool isContinuationByte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Whether the "\u" escape at at names the first half of a surrogate pair
// (U+D800 to U+DBFF), which the parser reads together with the next escape.
bool opensSurrogatePair(std::string_view text, std::size_t at) {
    if (at + 6 > text.size()) {
        return false;
    }
    const char first = static_cast<char>(text[at + 2] | 0x20);
    const char second = static_cast<char>(text[at + 3] | 0x20);
    return first == 'd' && ((second >= '8' && second <= '9') || (second >= 'a' && second <= 'b'));
}

// Where the piece from from ends: the last place within pieceBytes where
// the parser may stop and start again, or the first one beyond when there
// is none within.
std::size_t pieceEnd(std::string_view text, std::size_t from, std::size_t pieceBytes) {
    const std::size_t limit = from + std::max<std::size_t>(pieceBytes, 1);
    if (limit >= text.size()) {
        return text.size();
    }
    std::size_t safe = from;
    for (std::size_t at = from;;) {
        std::size_t next = at + 1;
        bool pairOpens = false;
        if (text[at] == '\\') {
            const bool unicode = at + 1 < text.size() && text[at + 1] == 'u';
            next = at + (unicode ? 6 : 2);
            pairOpens = unicode && opensSurrogatePair(text, at);
        }
        next = std::min(next, text.size());
        if (next > limit && (safe > from || next > limit + kLongestGroup)) {
            return safe > from ? safe : limit;
        }
        if (next == text.size()) {
            return next;
        }
        at = next;
        if (!pairOpens && !isContinuationByte(text[at])) {
            safe = at;
        }
    }
}

[[noreturn]] void throwSystemError(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// A file of folder that no name leads to: the system's unnamed file, or,
// where the file system has none, one whose name goes as soon as it is open.
int openUnnamedFile(const std::string& folder) {
    int descriptor = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (descriptor >= 0) {
        return descriptor;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        throwSystemError("a file for an unescaped text");
    }
    std::string name = folder + "/unescaped-XXXXXX";
    descriptor = ::mkostemp(name.data(), O_CLOEXEC);
    if (descriptor < 0) {
        throwSystemError("a file for an unescaped text");
    }
    (void)::unlink(name.c_str());
    return descriptor;
}

void writeAll(int descriptor, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwSystemError("writing an unescaped text");
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

class Descriptor {
public:
    explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
    ~Descriptor() { (void)::close(descriptor_); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return descriptor_; }

private:
    int descriptor_;
};

}  // namespace

void unescapeJsonText(std::string_view text, const std::function<void(std::string_view)>& write,
                      bool releaseText, std::size_t pieceBytes) {
    std::string quoted;
    for (std::size_t from = 0; from < text.size();) {
        const std::size_t to = pieceEnd(text, from, pieceBytes);
        const std::string_view piece = text.substr(from, to - from);
        quoted.assign(1, '"').append(piece).push_back('"');
        const nlohmann::json value = parseJsonMovingStrings(quoted);
        write(value.get_ref<const std::string&>());
        if (releaseText) {
            releaseMappedText(piece);
        }
        from = to;
    }
}

UnescapedTextFile::UnescapedTextFile(std::string_view text, const std::string& folder,
                                     bool releaseText,
                                     const std::function<void(uint64_t)>& beforeWrite) {
    const Descriptor file(openUnnamedFile(folder));
    unescapeJsonText(
        text,
        [&](std::string_view piece) {
            beforeWrite(piece.size());
            writeAll(file.get(), piece);
            size_ += piece.size();
        },
        releaseText);
    if (size_ == 0) {
        return;
    }
    void* mapping = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, file.get(), 0);
    if (mapping == MAP_FAILED) {
        throwSystemError("mapping an unescaped text");
    }
    mapping_ = mapping;
}

UnescapedTextFile::~UnescapedTextFile() {
    if (mapping_ != nullptr) {
        (void)::munmap(mapping_, size_);
    }
}

std::string_view UnescapedTextFile::text() const {
    return mapping_ != nullptr ? std::string_view(static_cast<const char*>(mapping_), size_)
                               : std::string_view();
}
