#include "signer/ui/password_policy.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/code_pages.h"

namespace password_policy_test {

namespace {

struct CheckerCase {
    const char* name;
    std::shared_ptr<const AbstractChecker> checker;
    std::u16string text;
    bool passes;
};

void PrintTo(const CheckerCase& c, std::ostream* os) {
    *os << c.name;
}

class PolicyChecker : public ::testing::TestWithParam<CheckerCase> {};

TEST_P(PolicyChecker, AnswersAsTheRuleSays) {
    const CheckerCase& c = GetParam();
    EXPECT_EQ(c.checker->check(c.text), c.passes) << c.name;
}

const auto upper = std::make_shared<UpperCaseChecker>();
const auto lower = std::make_shared<LowerCaseChecker>();
const auto digit = std::make_shared<DigitChecker>();
const auto special = std::make_shared<SpecialChecker>();
const auto symbols2 = std::make_shared<DuplicatedSymbolsChecker>(2);
const auto combinations3 = std::make_shared<DuplicatedCombinationsChecker>(3);
const auto keyboard3 = std::make_shared<PredefinedSequencesChecker>(defaultPasswordSequences(), 3);
const auto digitsOnly = std::make_shared<RegexChecker>(u"\\d+");

INSTANTIATE_TEST_SUITE_P(
    ClassCheckers, PolicyChecker,
    ::testing::Values(CheckerCase{"upper: all lower Cyrillic", upper, u"пароль", false},
                      CheckerCase{"upper: Cyrillic capital", upper, u"Пароль", true},
                      CheckerCase{"upper: Latin capital", upper, u"abcD", true},
                      CheckerCase{"upper: empty", upper, u"", false},
                      CheckerCase{"lower: capitals and digits", lower, u"ABC123", false},
                      CheckerCase{"lower: Cyrillic small", lower, u"ABCж", true},
                      CheckerCase{"digit: none", digit, u"abc", false},
                      CheckerCase{"digit: one", digit, u"ab7c", true},
                      CheckerCase{"special: only a space", special, u"ab cd", false},
                      CheckerCase{"special: hyphen", special, u"ab-cd", true},
                      CheckerCase{"special: empty", special, u"", false}));

INSTANTIATE_TEST_SUITE_P(
    RepetitionCheckers, PolicyChecker,
    ::testing::Values(
        CheckerCase{"symbols: Latin letter twice", symbols2, u"abca", true},
        CheckerCase{"symbols: three times", symbols2, u"abaca", false},
        CheckerCase{"symbols: three times with capitals", symbols2, u"AbacA", false},
        CheckerCase{"symbols: Cyrillic not folded", symbols2, u"ЖЖж", true},
        CheckerCase{"symbols: empty", symbols2, u"", true},
        CheckerCase{"combinations: fragment twice", combinations3, u"abcxyabc", false},
        CheckerCase{"combinations: fragment mirrored", combinations3, u"abcxycba", false},
        CheckerCase{"combinations: mirrored with capitals", combinations3, u"abcxyCBA", false},
        CheckerCase{"combinations: six different", combinations3, u"abcdef", true},
        CheckerCase{"combinations: only two letters repeat", combinations3, u"abxab", true},
        CheckerCase{"combinations: pattern characters literal", combinations3, u"a.*b\\a.*", false},
        CheckerCase{"combinations: pattern characters no repeat", combinations3, u"(.*)\\[]", true},
        CheckerCase{"combinations: too short to repeat", combinations3, u"ab", true}));

INSTANTIATE_TEST_SUITE_P(
    SequenceAndPatternCheckers, PolicyChecker,
    ::testing::Values(
        CheckerCase{"sequences: keyboard row", keyboard3, u"xqwez", false},
        CheckerCase{"sequences: keyboard row reversed", keyboard3, u"xewqz", false},
        CheckerCase{"sequences: Latin capitals folded", keyboard3, u"xQWEz", false},
        CheckerCase{"sequences: Cyrillic capitals not folded", keyboard3, u"xЙЦУz", true},
        CheckerCase{"sequences: Cyrillic small row", keyboard3, u"xйцуz", false},
        CheckerCase{"sequences: digit row reversed", keyboard3, u"a321b", false},
        CheckerCase{"sequences: nothing from the rows", keyboard3, u"a1b5c9", true},
        CheckerCase{
            "sequences: sequence shorter than window",
            std::make_shared<PredefinedSequencesChecker>(std::vector<std::u16string>{u"ab"}, 3),
            u"ab", true},
        CheckerCase{"regex: digits only", digitsOnly, u"0123", true},
        CheckerCase{"regex: full match required", digitsOnly, u"0123a", false},
        CheckerCase{"regex: leading character", digitsOnly, u"x0123", false},
        CheckerCase{"regex: Cyrillic class", std::make_shared<RegexChecker>(u"[а-я]{3}\\d"),
                    u"жук1", true},
        CheckerCase{"regex: case-sensitive", std::make_shared<RegexChecker>(u"[a-z]+"), u"abC",
                    false}));

TEST(RegexCheckerTest, LeadingLookAheadsStateRulesOfTheirOwn) {
    const RegexChecker bank(u"^(?=.*\\d)(?=.*[A-Z])(?!.*(?i:password)).{8,}$");
    struct Case {
        const char16_t* text;
        bool passes;
    };
    for (const Case& c :
         {Case{u"Abcdefg1", true}, Case{u"abcdefg1", false}, Case{u"Abcdefgh", false},
          Case{u"Ab1", false}, Case{u"MyPassword1", false}, Case{u"Жук(Abc)1x", true}}) {
        EXPECT_EQ(bank.check(c.text), c.passes) << utils::utf16ToUtf8(c.text);
    }
    // Parentheses inside classes and escapes do not end the look-ahead early.
    const RegexChecker tricky(u"(?=[^)]*\\))\\w+\\)");
    EXPECT_TRUE(tricky.check(u"abc)"));
    EXPECT_FALSE(tricky.check(u"abc"));
}

TEST(RegexCheckerTest, LookAroundElsewhereIsAnError) {
    EXPECT_THROW(RegexChecker(u"a(?=b)b").check(u"ab"), PolicyPatternError);
    EXPECT_THROW(RegexChecker(u"(?=abc").check(u"abc"), PolicyPatternError);
    EXPECT_THROW(RegexChecker(u"(a)\\1").check(u"aa"), PolicyPatternError);
}

TEST(RegexCheckerTest, MalformedPatternFailsOnlyWhenChecked) {
    const RegexChecker checker(u"(unclosed");
    EXPECT_THROW(checker.check(u"anything"), PolicyPatternError);
}

TEST(RegexCheckerTest, PatternsThatBacktrackExponentiallyAnswerAtOnce) {
    // The classic catastrophic pattern: a backtracking engine needs 2^40 steps.
    const RegexChecker checker(u"(a+)+b");
    EXPECT_FALSE(checker.check(std::u16string(40, u'a')));
}

TEST(RegexCheckerTest, PatternTooLargeForThePromptIsAnError) {
    const RegexChecker checker(u"((((a{100}){100}){100}){100})");
    EXPECT_THROW(checker.check(u"a"), PolicyPatternError);
}

TEST(PasswordPolicyEvaluation, LengthAndEveryRuleInIdOrder) {
    PasswordPolicy policy;
    policy.checkers[check_id::kDigit] = digit;
    policy.checkers[check_id::kUpperCase] = upper;
    const PolicyCheckResult tooShort = evaluatePolicy(policy, u"abc");
    EXPECT_TRUE(tooShort.lengthOutOfRange());
    // The rules still run when the length fails.
    EXPECT_FALSE(tooShort.passed(check_id::kUpperCase));
    EXPECT_EQ(tooShort.checkIds(), (std::vector<int32_t>{check_id::kUpperCase, check_id::kDigit}));

    const PolicyCheckResult good = evaluatePolicy(policy, u"Abcdef1");
    EXPECT_FALSE(good.lengthOutOfRange());
    EXPECT_TRUE(good.passed(check_id::kUpperCase));
    EXPECT_TRUE(good.passed(check_id::kDigit));
    EXPECT_FALSE(good.passed(check_id::kRegex));  // no such rule
}

TEST(PasswordPolicyEvaluation, DefaultLengthsCountUtf16Units) {
    const PasswordPolicy policy;  // 6 to 32
    EXPECT_TRUE(evaluatePolicy(policy, u"12345").lengthOutOfRange());
    EXPECT_FALSE(evaluatePolicy(policy, u"123456").lengthOutOfRange());
    EXPECT_FALSE(evaluatePolicy(policy, std::u16string(32, u'ж')).lengthOutOfRange());
    EXPECT_TRUE(evaluatePolicy(policy, std::u16string(33, u'x')).lengthOutOfRange());

    const PasswordPolicy input = defaultInputPolicy();
    EXPECT_TRUE(evaluatePolicy(input, u"").lengthOutOfRange());
    EXPECT_FALSE(evaluatePolicy(input, std::u16string(160, u'x')).lengthOutOfRange());
    EXPECT_TRUE(evaluatePolicy(input, std::u16string(161, u'x')).lengthOutOfRange());
}

TEST(PasswordPolicyEvaluation, DefaultSequencesHaveTheirLengths) {
    std::vector<size_t> lengths;
    for (const auto& sequence : defaultPasswordSequences()) {
        lengths.push_back(sequence.size());
    }
    EXPECT_EQ(lengths, (std::vector<size_t>{26, 32, 32, 26, 31, 32, 10}));
}

}  // namespace

}  // namespace password_policy_test
