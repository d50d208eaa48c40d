#include "signer/ui/password_policy.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>

#include <re2/re2.h>

#include "common/code_pages.h"

namespace {

// Character classes come from the C library's Unicode tables rather than the
// user's locale, so Latin and Cyrillic letters classify the same for every
// user.
locale_t unicodeClassification() {
    static const locale_t locale = [] {
        const locale_t made = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
        if (made == locale_t{}) {
            throw std::runtime_error("bad locale name");
        }
        return made;
    }();
    return locale;
}

template <typename Classify>
bool anyOfClass(std::u16string_view text, Classify classify) {
    const locale_t locale = unicodeClassification();
    return std::any_of(text.begin(), text.end(), [&](char16_t unit) {
        // A surrogate half is no character of any class.
        return (unit < 0xD800 || unit > 0xDFFF) && classify(static_cast<wint_t>(unit), locale);
    });
}

// Counts the non-overlapping places, scanning from the start, where the
// fragment or its mirror image occurs. This is what a search for the
// alternation of the two literal fragments counts, without building a
// pattern from the user's text.
size_t countFragmentOrMirror(std::u16string_view text, std::u16string_view fragment,
                             std::u16string_view mirror) {
    const size_t length = fragment.size();
    size_t count = 0;
    size_t position = 0;
    while (length != 0 && position + length <= text.size()) {
        const std::u16string_view here = text.substr(position, length);
        if (here == fragment || here == mirror) {
            ++count;
            position += length;
        } else {
            ++position;
        }
    }
    return count;
}

bool containsFragmentOrMirror(std::u16string_view text, std::u16string_view fragment,
                              std::u16string_view mirror) {
    return text.find(fragment) != std::u16string_view::npos ||
           text.find(mirror) != std::u16string_view::npos;
}

bool noSymbolTooOften(std::u16string_view text, uint8_t limit) {
    const std::u16string folded = foldLatinCase(text);
    return std::none_of(folded.begin(), folded.end(), [&](char16_t unit) {
        return static_cast<size_t>(std::count(folded.begin(), folded.end(), unit)) > limit;
    });
}

bool noCombinationRepeated(std::u16string_view text, uint8_t limit) {
    const size_t length = text.size();
    const size_t half = length / 2;
    if (limit + half > length || half == 0) {
        return true;
    }
    const std::u16string folded = foldLatinCase(text);
    const std::u16string_view view(folded);
    for (size_t start = 0; start < half; ++start) {
        for (size_t size = limit; size + start < limit + half; ++size) {
            if (start + size > length) {
                break;
            }
            const std::u16string_view fragment = view.substr(start, size);
            const std::u16string mirror(fragment.rbegin(), fragment.rend());
            if (countFragmentOrMirror(view, fragment, mirror) >= 2) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

std::u16string foldLatinCase(std::u16string_view text) {
    std::u16string folded(text);
    for (char16_t& unit : folded) {
        if (unit >= u'A' && unit <= u'Z') {
            unit = static_cast<char16_t>(unit - u'A' + u'a');
        }
    }
    return folded;
}

UpperCaseChecker::UpperCaseChecker()
    : SimpleChecker([](std::u16string_view text) {
          return anyOfClass(text, [](wint_t c, locale_t l) { return iswupper_l(c, l) != 0; });
      }) {}

LowerCaseChecker::LowerCaseChecker()
    : SimpleChecker([](std::u16string_view text) {
          return anyOfClass(text, [](wint_t c, locale_t l) { return iswlower_l(c, l) != 0; });
      }) {}

DigitChecker::DigitChecker()
    : SimpleChecker([](std::u16string_view text) {
          return anyOfClass(text, [](wint_t c, locale_t l) { return iswdigit_l(c, l) != 0; });
      }) {}

SpecialChecker::SpecialChecker()
    : SimpleChecker([](std::u16string_view text) {
          return anyOfClass(text, [](wint_t c, locale_t l) { return iswpunct_l(c, l) != 0; });
      }) {}

DuplicatedSymbolsChecker::DuplicatedSymbolsChecker(uint32_t limit)
    : UintChecker(limit, &noSymbolTooOften) {}

DuplicatedCombinationsChecker::DuplicatedCombinationsChecker(uint32_t limit)
    : UintChecker(limit, &noCombinationRepeated) {}

PredefinedSequencesChecker::PredefinedSequencesChecker(std::vector<std::u16string> sequences,
                                                       uint32_t substringLength)
    : sequences_(std::move(sequences)), substringLength_(substringLength) {}

bool PredefinedSequencesChecker::check(std::u16string_view text) const {
    const size_t window = static_cast<uint8_t>(substringLength_);
    if (window == 0) {
        return true;
    }
    const std::u16string folded = foldLatinCase(text);
    for (const std::u16string& sequence : sequences_) {
        for (size_t start = 0; start + window <= sequence.size(); ++start) {
            const std::u16string_view fragment =
                std::u16string_view(sequence).substr(start, window);
            const std::u16string mirror(fragment.rbegin(), fragment.rend());
            if (containsFragmentOrMirror(folded, fragment, mirror)) {
                return false;
            }
        }
    }
    return true;
}

namespace {

RE2::Options patternOptions() {
    RE2::Options options;
    options.set_log_errors(false);
    options.set_case_sensitive(true);
    // Bounds the automaton a page's pattern may build.
    options.set_max_mem(1 << 20);
    return options;
}

// The end of the group that opens at start (the index of its ")"), skipping
// escaped characters and character classes; npos when it is not closed.
size_t closingParenthesis(const std::string& pattern, size_t start) {
    int depth = 0;
    bool inClass = false;
    for (size_t i = start; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '\\') {
            ++i;
        } else if (inClass) {
            inClass = c != ']';
        } else if (c == '[') {
            inClass = true;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')' && --depth == 0) {
            return i;
        }
    }
    return std::string::npos;
}

}  // namespace

// Bank policies usually state their rules as look-aheads at the start of the
// pattern ("^(?=.*\d)(?=.*[A-Z]).{8,}$"). A linear-time engine has no
// look-around, so each leading look-ahead becomes a pattern of its own that
// must (or, negated, must not) match at the start of the text, and the rest
// must match the whole text. Look-arounds anywhere else do not compile.
struct RegexChecker::Compiled {
    explicit Compiled(const std::string& pattern) {
        size_t position = 0;
        const bool anchored = !pattern.empty() && pattern[0] == '^';
        if (anchored) {
            position = 1;
        }
        while (pattern.compare(position, 3, "(?=") == 0 ||
               pattern.compare(position, 3, "(?!") == 0) {
            const size_t end = closingParenthesis(pattern, position);
            if (end == std::string::npos) {
                break;  // the engine reports the unbalanced group
            }
            lookaheads.push_back(
                {pattern[position + 2] == '=',
                 std::make_unique<RE2>(pattern.substr(position + 3, end - position - 3),
                                       patternOptions())});
            position = end + 1;
        }
        body = std::make_unique<RE2>((anchored ? "^" : "") + pattern.substr(position),
                                     patternOptions());
    }

    // The first error of the parts, empty when all compiled.
    std::string error() const {
        for (const auto& lookahead : lookaheads) {
            if (!lookahead.second->ok()) {
                return lookahead.second->error();
            }
        }
        return body->ok() ? std::string() : body->error();
    }

    bool fullMatch(const std::string& text) const {
        for (const auto& [positive, re] : lookaheads) {
            const bool found = re->Match(text, 0, text.size(), RE2::ANCHOR_START, nullptr, 0);
            if (found != positive) {
                return false;
            }
        }
        return RE2::FullMatch(text, *body);
    }

    std::vector<std::pair<bool, std::unique_ptr<RE2>>> lookaheads;
    std::unique_ptr<RE2> body;
};

RegexChecker::RegexChecker(std::u16string pattern)
    : pattern_(std::move(pattern)),
      compiled_(std::make_shared<const Compiled>(utils::utf16ToUtf8(pattern_))) {}

RegexChecker::~RegexChecker() = default;

bool RegexChecker::check(std::u16string_view text) const {
    if (const std::string error = compiled_->error(); !error.empty()) {
        throw PolicyPatternError(error);
    }
    return compiled_->fullMatch(utils::utf16ToUtf8(text));
}

PasswordPolicy defaultInputPolicy() {
    return PasswordPolicy{1, 160, {}};
}

const std::vector<std::u16string>& defaultPasswordSequences() {
    static const std::vector<std::u16string> sequences = {
        u"qwertyuiopasdfghjklzxcvbnm",
        u"йцукенгшщзхъфывапролджэячсмитьбю",
        u"йцукенгшщзхїфівапролджєячсмитьбю",
        u"abcdefghijklmnopqrstuvwxyz",
        u"абвгдеёжзиклмнопрстуфхцчшщьъэюя",
        u"абвгдеєжзиіїйклмнопрстуфхцчшщьюя",
        u"1234567890",
    };
    return sequences;
}

std::vector<int32_t> PolicyCheckResult::checkIds() const {
    std::vector<int32_t> ids;
    for (const auto& entry : checkers_) {
        ids.push_back(entry.first);
    }
    return ids;
}

bool PolicyCheckResult::passed(int32_t id) const {
    const auto found = results_.find(id);
    return found != results_.end() && found->second;
}

PolicyCheckResult evaluatePolicy(const PasswordPolicy& policy, std::u16string_view text) {
    PolicyCheckResult result;
    result.minLength_ = policy.minLength;
    result.maxLength_ = policy.maxLength;
    result.lengthOutOfRange_ = text.size() < policy.minLength || text.size() > policy.maxLength;
    result.checkers_ = policy.checkers;
    for (const auto& [id, checker] : policy.checkers) {
        result.results_[id] = checker != nullptr && checker->check(text);
    }
    return result;
}
