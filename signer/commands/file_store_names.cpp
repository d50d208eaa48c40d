#include "signer/commands/file_store_names.h"

#include <gio/gio.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

namespace file_store_names {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
// Drawn as an empty cell, yet a symbol to Unicode rather than a blank.
constexpr UChar32 kBrailleBlank = 0x2800;

bool isUnseen(UChar32 code) {
    switch (u_charType(code)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
            return true;
        default:
            return code == kBrailleBlank ||
                   u_hasBinaryProperty(code, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
    }
}

// A mark that a reader takes for a dot where a dot could stand: punctuation
// and the symbols drawn on the line (a middle dot, a bullet operator, an
// ideographic full stop). ASCII marks stand for themselves.
bool readsAsDot(UChar32 code) {
    if (code < 0x80) {
        return false;
    }
    switch (u_charType(code)) {
        case U_OTHER_PUNCTUATION:
        case U_MATH_SYMBOL:
        case U_MODIFIER_SYMBOL:
            return true;
        default:
            return false;
    }
}

// The text with its dot-like marks as "." and its blanks as " ".
icu::UnicodeString withDotsAndBlanksPlain(const icu::UnicodeString& text) {
    icu::UnicodeString plain;
    for (int32_t at = 0; at < text.length();) {
        const UChar32 code = text.char32At(at);
        at += U16_LENGTH(code);
        if (readsAsDot(code)) {
            plain.append(u'.');
        } else if (code == kBrailleBlank || u_charType(code) == U_SPACE_SEPARATOR) {
            plain.append(u' ');
        } else {
            plain.append(code);
        }
    }
    return plain;
}

class Reader {
public:
    Reader() {
        UErrorCode status = U_ZERO_ERROR;
        folding_ = icu::Normalizer2::getNFKCCasefoldInstance(status);
        spoof_.reset(uspoof_open(&status));
        if (U_FAILURE(status)) {
            throw std::runtime_error(std::string("ICU: ") + u_errorName(status));
        }
    }

    static const Reader& instance() {
        static const Reader reader;
        return reader;
    }

    // Folded for compatibility and case, dots and blanks made plain.
    icu::UnicodeString folded(std::string_view name) const {
        UErrorCode status = U_ZERO_ERROR;
        const icu::UnicodeString text = icu::UnicodeString::fromUTF8(
            icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
        const icu::UnicodeString normal = folding_->normalize(text, status);
        return withDotsAndBlanksPlain(U_SUCCESS(status) ? normal : text);
    }

    // The skeleton of an already folded text, dots and blanks made plain
    // again (the skeleton maps some marks onto others).
    icu::UnicodeString skeleton(const icu::UnicodeString& folded) const {
        UErrorCode status = U_ZERO_ERROR;
        icu::UnicodeString skeleton;
        uspoof_getSkeletonUnicodeString(spoof_.get(), 0, folded, skeleton, &status);
        return withDotsAndBlanksPlain(U_SUCCESS(status) ? skeleton : folded);
    }

private:
    struct SpoofCloser {
        void operator()(USpoofChecker* checker) const { uspoof_close(checker); }
    };
    const icu::Normalizer2* folding_ = nullptr;
    std::unique_ptr<USpoofChecker, SpoofCloser> spoof_;
};

std::string utf8(const icu::UnicodeString& text) {
    std::string bytes;
    text.toUTF8String(bytes);
    return bytes;
}

// Content types that run although the database files them under text: a
// launcher, a unit or a D-Bus service is started by the desktop or the
// service manager without an execute bit, and a Java Web Start file by its
// viewer.
constexpr std::string_view kStartedWithoutExecuteBit[] = {
    "application/x-desktop",
    "text/x-systemd-unit",
    "text/x-dbus-service",
    "application/x-java-jnlp-file",
};

// Whether a file of the content type runs. GIO answers "can be executable"
// for every text type, since a script is text; a text type runs only when the
// database also ranks it as a program (scripts are subclasses of
// "application/x-executable") or the desktop starts it by itself. JSON is
// filed under JavaScript for its syntax alone.
bool isRunnableType(const char* type) {
    if (!g_content_type_can_be_executable(type) || g_content_type_is_a(type, "application/json")) {
        return false;
    }
    if (!g_content_type_is_a(type, "text/plain") ||
        g_content_type_is_a(type, "application/x-executable")) {
        return true;
    }
    return std::any_of(std::begin(kStartedWithoutExecuteBit), std::end(kStartedWithoutExecuteBit),
                       [&](std::string_view started) {
                           return g_content_type_is_a(type, std::string(started).c_str());
                       });
}

// The skeletons of every name ending ("*.ext" glob) the shared MIME database
// gives a runnable type, read from the same files GIO reads (globs2 of each
// data folder), so that a look-alike of the ending is known too.
class RunnableEndings {
public:
    static const RunnableEndings& instance() {
        static const RunnableEndings endings;
        return endings;
    }

    bool endsOne(const icu::UnicodeString& skeleton) const {
        return std::any_of(endings_.begin(), endings_.end(), [&](const icu::UnicodeString& ending) {
            return skeleton.endsWith(ending);
        });
    }

private:
    RunnableEndings() {
        std::vector<std::string> folders{g_get_user_data_dir()};
        for (const char* const* dir = g_get_system_data_dirs(); *dir != nullptr; ++dir) {
            folders.emplace_back(*dir);
        }
        for (const std::string& folder : folders) {
            read(folder + "/mime/globs2");
        }
    }

    // Lines "weight:type:pattern[:flags]".
    void read(const std::string& globs) {
        std::ifstream in(globs);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line.front() == '#') {
                continue;
            }
            const size_t typeStart = line.find(':');
            const size_t patternStart =
                typeStart == std::string::npos ? typeStart : line.find(':', typeStart + 1);
            if (patternStart == std::string::npos) {
                continue;
            }
            const std::string type = line.substr(typeStart + 1, patternStart - typeStart - 1);
            std::string pattern = line.substr(patternStart + 1);
            pattern = pattern.substr(0, pattern.find(':'));
            if (pattern.size() < 3 || pattern.compare(0, 2, "*.") != 0 ||
                pattern.find_first_of("*?[", 1) != std::string::npos ||
                !isRunnableType(type.c_str())) {
                continue;
            }
            const Reader& reader = Reader::instance();
            icu::UnicodeString ending = reader.skeleton(reader.folded(pattern.substr(1)));
            if (std::find(endings_.begin(), endings_.end(), ending) == endings_.end()) {
                endings_.push_back(std::move(ending));
            }
        }
    }

    std::vector<icu::UnicodeString> endings_;
};

// The folded name without the version numbers the loader's names carry
// (".so.1.2" is ".so").
icu::UnicodeString withoutVersionNumbers(icu::UnicodeString name) {
    for (;;) {
        int32_t at = name.length();
        while (at > 0 && u_isdigit(name.char32At(at - 1))) {
            --at;
        }
        if (at == name.length() || at == 0 || name[at - 1] != u'.') {
            return name;
        }
        name.truncate(at - 1);
    }
}

}  // namespace

std::string withUnseenCharactersNeutralised(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t at = 0; at < length;) {
        const int32_t start = at;
        UChar32 code = 0;
        U8_NEXT(bytes, at, length, code);
        if (code >= 0) {
            const auto category = u_charType(code);
            if (category == U_CONTROL_CHAR || category == U_FORMAT_CHAR ||
                category == U_LINE_SEPARATOR || category == U_PARAGRAPH_SEPARATOR) {
                shown += kReplacement;
                continue;
            }
        }
        shown.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(at - start)));
    }
    return shown;
}

std::string comparable(std::string_view name) {
    const Reader& reader = Reader::instance();
    return utf8(reader.skeleton(reader.folded(name)));
}

bool readsAsHidden(std::string_view part) {
    const std::string read = comparable(part);
    return read.empty() || read.front() == '.' || read.back() == '.' || read.back() == ' ' ||
           std::any_of(part.begin(), part.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

bool isRefusedPart(std::string_view part) {
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(part.data(), static_cast<int32_t>(part.size())));
    for (int32_t at = 0; at < text.length();) {
        const UChar32 code = text.char32At(at);
        if (isUnseen(code)) {
            return true;
        }
        at += U16_LENGTH(code);
    }
    return readsAsHidden(part);
}

bool isRunnableName(std::string_view name) {
    const std::string plain(name);
    gboolean uncertain = FALSE;
    const std::unique_ptr<gchar, decltype(&g_free)> type(
        g_content_type_guess(plain.c_str(), nullptr, 0, &uncertain), g_free);
    if (type && isRunnableType(type.get())) {
        return true;
    }
    const Reader& reader = Reader::instance();
    const icu::UnicodeString folded = reader.folded(name);
    if (RunnableEndings::instance().endsOne(reader.skeleton(folded))) {
        return true;
    }
    static const icu::UnicodeString kSharedObject = reader.skeleton(reader.folded(".so"));
    return reader.skeleton(withoutVersionNumbers(folded)).endsWith(kSharedObject);
}

}  // namespace file_store_names
