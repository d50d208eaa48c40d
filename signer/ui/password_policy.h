#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The rules a web page may set for a new PIN or key password: a length range
// and up to eight checkers, each answering one question about the text. The
// prompts evaluate a policy on what the user typed and report the first rule
// that failed.
//
// Texts are UTF-16 and lengths count UTF-16 code units, as the dialogs do.

// The check ids. They fix both the order in which rules are evaluated and
// reported and the message of each rule.
namespace check_id {
inline constexpr int32_t kRegex = 1;
inline constexpr int32_t kUpperCase = 2;
inline constexpr int32_t kLowerCase = 3;
inline constexpr int32_t kDigit = 4;
inline constexpr int32_t kSpecial = 5;
inline constexpr int32_t kDuplicatedSymbols = 6;
inline constexpr int32_t kPredefinedSequences = 7;
inline constexpr int32_t kDuplicatedCombinations = 8;
}  // namespace check_id

// A pattern of the page that does not compile (or would need more memory than
// a prompt may spend). Raised when a text is checked, so the user sees it.
class PolicyPatternError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// One rule; immutable once made, shared between copies of a policy and safe to
// call from any thread.
class AbstractChecker {
public:
    virtual ~AbstractChecker() = default;
    // True when the text passes the rule.
    virtual bool check(std::u16string_view text) const = 0;
};

// A rule that needs nothing but the text.
class SimpleChecker : public AbstractChecker {
public:
    using Predicate = std::function<bool(std::u16string_view)>;
    explicit SimpleChecker(Predicate predicate) : predicate_(std::move(predicate)) {}
    bool check(std::u16string_view text) const override { return predicate_(text); }

private:
    Predicate predicate_;
};

// A rule with a numeric limit.
class UintChecker : public AbstractChecker {
public:
    using Predicate = std::function<bool(std::u16string_view, uint8_t)>;
    UintChecker(uint32_t limit, Predicate predicate)
        : limit_(limit), predicate_(std::move(predicate)) {}
    bool check(std::u16string_view text) const override {
        return predicate_(text, static_cast<uint8_t>(limit_));
    }
    uint32_t limit() const { return limit_; }

private:
    uint32_t limit_;
    Predicate predicate_;
};

// At least one character of the class: an upper-case letter, a lower-case
// letter, a decimal digit, a punctuation mark or symbol. Letters of any
// script count (Cyrillic included); a space is not punctuation.
class UpperCaseChecker : public SimpleChecker {
public:
    UpperCaseChecker();
};
class LowerCaseChecker : public SimpleChecker {
public:
    LowerCaseChecker();
};
class DigitChecker : public SimpleChecker {
public:
    DigitChecker();
};
class SpecialChecker : public SimpleChecker {
public:
    SpecialChecker();
};

// No character occurs more than limit times (Latin letters compared without
// case).
class DuplicatedSymbolsChecker : public UintChecker {
public:
    explicit DuplicatedSymbolsChecker(uint32_t limit);
};

// No fragment of limit or more characters occurs twice, forwards or mirrored
// (Latin letters compared without case).
class DuplicatedCombinationsChecker : public UintChecker {
public:
    explicit DuplicatedCombinationsChecker(uint32_t limit);
};

// No window of substringLength consecutive characters of any sequence occurs
// in the text, forwards or mirrored (Latin letters of the text compared
// without case; the sequences are used as given).
class PredefinedSequencesChecker : public AbstractChecker {
public:
    PredefinedSequencesChecker(std::vector<std::u16string> sequences, uint32_t substringLength);
    bool check(std::u16string_view text) const override;
    const std::vector<std::u16string>& sequences() const { return sequences_; }
    uint32_t substringLength() const { return substringLength_; }

private:
    std::vector<std::u16string> sequences_;
    uint32_t substringLength_;
};

// The whole text matches the page's pattern. The pattern is compiled by a
// linear-time engine, so no pattern can make a check hang. It has no
// back-references and no look-around, except look-aheads that open the
// pattern ("^(?=.*\d)(?=.*[A-Z]).{8,}$"), the usual way banks state their
// rules, which are checked as patterns of their own. A pattern it cannot
// compile makes check throw PolicyPatternError.
class RegexChecker : public AbstractChecker {
public:
    explicit RegexChecker(std::u16string pattern);
    ~RegexChecker() override;
    bool check(std::u16string_view text) const override;
    const std::u16string& pattern() const { return pattern_; }

private:
    struct Compiled;
    std::u16string pattern_;
    std::shared_ptr<const Compiled> compiled_;
};

struct PasswordPolicy {
    uint8_t minLength = 6;
    uint8_t maxLength = 32;
    std::map<int32_t, std::shared_ptr<const AbstractChecker>> checkers;
};

// The policy of single prompts and of the current value in change dialogs:
// not empty, at most the 160 characters an edit field takes.
PasswordPolicy defaultInputPolicy();

// The keyboard rows, alphabets and digit row a sequence rule uses when the
// page names none.
const std::vector<std::u16string>& defaultPasswordSequences();

// The evaluation of one policy on one text.
class PolicyCheckResult {
public:
    bool lengthOutOfRange() const { return lengthOutOfRange_; }
    uint8_t minLength() const { return minLength_; }
    uint8_t maxLength() const { return maxLength_; }
    // The policy's check ids, ascending.
    std::vector<int32_t> checkIds() const;
    // The rule's answer; false for an id the policy does not have.
    bool passed(int32_t id) const;

private:
    friend PolicyCheckResult evaluatePolicy(const PasswordPolicy& policy, std::u16string_view text);

    bool lengthOutOfRange_ = false;
    uint8_t minLength_ = 0;
    uint8_t maxLength_ = 0;
    std::map<int32_t, std::shared_ptr<const AbstractChecker>> checkers_;
    std::map<int32_t, bool> results_;
};

// Runs the length test and every checker once, in ascending id order, even
// when the length is out of range. Exceptions of a checker propagate.
PolicyCheckResult evaluatePolicy(const PasswordPolicy& policy, std::u16string_view text);

// The text with "A"–"Z" made lower case; every other character as it is.
std::u16string foldLatinCase(std::u16string_view text);
