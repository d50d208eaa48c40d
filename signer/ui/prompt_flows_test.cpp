#include "signer/ui/prompt_flows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/message_catalog.h"
#include "pki/crypto/icrypto_errors.h"
#include "signer/records/provider_errors.h"
#include "signer/records/request_site.h"
#include "signer/testing/scripted_prompt_host.h"
#include "signer/ui/prompt_limits.h"

namespace prompt_flows_test {

namespace {

using Flow = std::function<std::u16string(const PromptCaption&, std::vector<PromptFields>& accepted,
                                          const PasswordPolicy&)>;

// The six flows behind one signature; the accept callback records what it
// received and refuses the key password "wrong" as a key store would.
Flow pinFlow() {
    return [](const PromptCaption& caption, std::vector<PromptFields>& accepted,
              const PasswordPolicy&) {
        promptPin(caption, [&](const std::u16string& pin) { accepted.push_back({pin, {}, {}}); });
        return std::u16string();
    };
}

Flow keyPasswordFlow() {
    return [](const PromptCaption& caption, std::vector<PromptFields>& accepted,
              const PasswordPolicy&) {
        promptKeyPassword(caption, [&](const std::u16string& password) {
            if (password == u"wrong") {
                InvalidPassword::raise(3);
            }
            accepted.push_back({password, {}, {}});
        });
        return std::u16string();
    };
}

ChangeAccept recordInto(std::vector<PromptFields>& accepted) {
    return [&accepted](const std::u16string& current, const std::u16string& newValue,
                       const std::u16string& confirmation) {
        if (current == u"wrong") {
            InvalidPassword::raise(3);
        }
        accepted.push_back({current, newValue, confirmation});
    };
}

Flow changePinFlow() {
    return [](const PromptCaption& caption, std::vector<PromptFields>& accepted,
              const PasswordPolicy& policy) {
        promptChangePin(caption, recordInto(accepted), policy);
        return std::u16string();
    };
}

Flow changeKeyPasswordFlow() {
    return [](const PromptCaption& caption, std::vector<PromptFields>& accepted,
              const PasswordPolicy& policy) {
        return promptChangeKeyPassword(caption, recordInto(accepted), policy);
    };
}

Flow newPinFlow() {
    return [](const PromptCaption& caption, std::vector<PromptFields>& accepted,
              const PasswordPolicy& policy) {
        promptNewPin(caption, recordInto(accepted), policy);
        return std::u16string();
    };
}

Flow newKeyPasswordFlow() {
    return [](const PromptCaption& caption, std::vector<PromptFields>& accepted,
              const PasswordPolicy& policy) {
        return promptNewKeyPassword(caption, recordInto(accepted), policy);
    };
}

PasswordPolicy defaultPolicy() {
    return PasswordPolicy();
}

PasswordPolicy upperAndDigit() {
    PasswordPolicy policy;
    policy.checkers[check_id::kDigit] = std::make_shared<DigitChecker>();
    policy.checkers[check_id::kUpperCase] = std::make_shared<UpperCaseChecker>();
    return policy;
}

// One OK press (three fields) or, with cancel set, a press of Cancel.
struct Step {
    Step(const char16_t* secret) : current(secret) {}  // NOLINT: a table reads better
    Step(const char16_t* current, const char16_t* newValue, const char16_t* confirmation)
        : current(current), newValue(newValue), confirmation(confirmation) {}
    static Step cancelStep() {
        Step step(u"");
        step.cancel = true;
        return step;
    }

    std::u16string current, newValue, confirmation;
    bool cancel = false;
};
const Step kCancel = Step::cancelStep();

struct FlowCase {
    const char* name;
    Flow flow;
    PromptDialogKind kind;
    PasswordPolicy policy;
    std::vector<Step> steps;
    std::vector<std::string> errors;  // the error lines shown, in order
    int firstFieldCleared = 0;
    // Empty: the flow ends cancelled with this cancel code.
    const char* cancelCode = nullptr;
    std::vector<PromptFields> accepted;  // what the accept callback received
    std::u16string result;
};

void PrintTo(const FlowCase& c, std::ostream* os) {
    *os << c.name;
}

class PromptFlow : public ::testing::TestWithParam<FlowCase> {
protected:
    void SetUp() override {
        setCatalogLanguage(kLanguageRussian);
        host_ = std::make_shared<ScriptedPromptHost>();
        installPromptDialogHost(host_);
    }
    void TearDown() override { installPromptDialogHost(nullptr); }

    std::shared_ptr<ScriptedPromptHost> host_;
};

TEST_P(PromptFlow, ChecksTheFieldsAndEndsAsTheUserDid) {
    const FlowCase& c = GetParam();
    for (const Step& step : c.steps) {
        if (step.cancel) {
            host_->pressCancel();
        } else {
            host_->pressOk(step.current, step.newValue, step.confirmation);
        }
    }
    std::vector<PromptFields> accepted;
    const PromptCaption caption{"Мой ключ"};
    if (c.cancelCode != nullptr) {
        try {
            c.flow(caption, accepted, c.policy);
            ADD_FAILURE() << "the flow did not end cancelled";
        } catch (const FunctionCanceled& e) {
            EXPECT_EQ(std::string(e.what()), libraryMessages.textString(c.cancelCode));
        }
    } else {
        EXPECT_EQ(c.flow(caption, accepted, c.policy), c.result);
    }
    const auto transcript = host_->transcript();
    ASSERT_EQ(transcript.size(), 1u);
    EXPECT_EQ(transcript[0].kind, c.kind);
    EXPECT_EQ(transcript[0].name, "Мой ключ");
    EXPECT_EQ(transcript[0].errors, c.errors);
    EXPECT_EQ(transcript[0].firstFieldCleared, c.firstFieldCleared);
    EXPECT_EQ(accepted, c.accepted);
}

const char* const kWrongPassword3 = "Пароль введен неверно. Осталось 3 попытки ввода";

INSTANTIATE_TEST_SUITE_P(
    SixFlows, PromptFlow,
    ::testing::Values(
        FlowCase{"pin: empty, then accepted",
                 pinFlow(),
                 PromptDialogKind::kPin,
                 defaultPolicy(),
                 {{u""}, {u"1"}},
                 {"Необходимо заполнить поле ввода \"PIN-код\""},
                 0,
                 nullptr,
                 {{u"1", u"", u""}},
                 u""},
        FlowCase{"pin: cancel",
                 pinFlow(),
                 PromptDialogKind::kPin,
                 defaultPolicy(),
                 {kCancel},
                 {},
                 0,
                 "QS-007001",
                 {},
                 u""},
        FlowCase{"pin: script runs out, user closes the dialog",
                 pinFlow(),
                 PromptDialogKind::kPin,
                 defaultPolicy(),
                 {{u""}},
                 {"Необходимо заполнить поле ввода \"PIN-код\""},
                 0,
                 "QS-007001",
                 {},
                 u""},
        FlowCase{"key password: wrong password clears the field, then accepted",
                 keyPasswordFlow(),
                 PromptDialogKind::kKeyPassword,
                 defaultPolicy(),
                 {{u"wrong"}, {u"right"}},
                 {kWrongPassword3},
                 1,
                 nullptr,
                 {{u"right", u"", u""}},
                 u""},
        FlowCase{"key password: empty, then cancel",
                 keyPasswordFlow(),
                 PromptDialogKind::kKeyPassword,
                 defaultPolicy(),
                 {{u""}, kCancel},
                 {"Необходимо заполнить поле ввода \"Пароль\""},
                 0,
                 "QS-007002",
                 {},
                 u""},
        FlowCase{"change pin: current equals new",
                 changePinFlow(),
                 PromptDialogKind::kChangePin,
                 defaultPolicy(),
                 {{u"123456", u"123456", u"123456"}, {u"123456", u"654321", u"654321"}},
                 {"Новый PIN-код совпадает с текущим"},
                 0,
                 nullptr,
                 {{u"123456", u"654321", u"654321"}},
                 u""},
        FlowCase{"change pin: the policy never applies to the current value",
                 changePinFlow(),
                 PromptDialogKind::kChangePin,
                 upperAndDigit(),
                 {{u"1", u"Abcdef1", u"Abcdef1"}},
                 {},
                 0,
                 nullptr,
                 {{u"1", u"Abcdef1", u"Abcdef1"}},
                 u""},
        FlowCase{"change key password: empty current, short new, wrong current, accepted",
                 changeKeyPasswordFlow(),
                 PromptDialogKind::kChangeKeyPassword,
                 defaultPolicy(),
                 {{u"", u"abcdef", u"abcdef"},
                  {u"old", u"abc", u"abc"},
                  {u"wrong", u"abcdef", u"abcdef"},
                  {u"old", u"abcdef", u"abcdef"}},
                 {"Необходимо заполнить поле ввода \"Пароль\"",
                  "Допустимая длина пароля от 6 до 32 символов", kWrongPassword3},
                 1,
                 nullptr,
                 {{u"old", u"abcdef", u"abcdef"}},
                 u"abcdef"},
        FlowCase{"change key password: cancel",
                 changeKeyPasswordFlow(),
                 PromptDialogKind::kChangeKeyPassword,
                 defaultPolicy(),
                 {kCancel},
                 {},
                 0,
                 "QS-007002",
                 {},
                 u""},
        FlowCase{"new pin: rule order, the first text never reaches the callback",
                 newPinFlow(),
                 PromptDialogKind::kNewPin,
                 upperAndDigit(),
                 {{u"", u"abc", u"abc"},
                  {u"", u"abcdef", u"abcdef"},
                  {u"", u"Abcdef", u"Abcdef"},
                  {u"typed", u"Abcde1", u"Abcde1"}},
                 {"Допустимая длина PIN-кода от 6 до 32 символов",
                  "PIN-код должен содержать хотя бы одну букву в верхнем регистре",
                  "PIN-код должен содержать хотя бы один цифровой символ"},
                 0,
                 nullptr,
                 {{u"", u"Abcde1", u"Abcde1"}},
                 u""},
        FlowCase{"new pin: cancel",
                 newPinFlow(),
                 PromptDialogKind::kNewPin,
                 defaultPolicy(),
                 {kCancel},
                 {},
                 0,
                 "QS-007001",
                 {},
                 u""},
        FlowCase{"new key password: empty confirmation before mismatch, then mismatch",
                 newKeyPasswordFlow(),
                 PromptDialogKind::kNewKeyPassword,
                 defaultPolicy(),
                 {{u"", u"abcdef", u""}, {u"", u"abcdef", u"abcdeg"}, {u"", u"abcdef", u"abcdef"}},
                 {"Необходимо заполнить поле ввода \"Подтвердите пароль\"",
                  "Введенные пароли не совпадают"},
                 0,
                 nullptr,
                 {{u"", u"abcdef", u"abcdef"}},
                 u"abcdef"},
        FlowCase{"new key password: empty new field",
                 newKeyPasswordFlow(),
                 PromptDialogKind::kNewKeyPassword,
                 defaultPolicy(),
                 {{u"", u"", u""}, kCancel},
                 {"Необходимо заполнить поле ввода \"Новый пароль\""},
                 0,
                 "QS-007002",
                 {},
                 u""}));

class PromptFlowWithoutCallback : public ::testing::Test {
protected:
    void SetUp() override { setCatalogLanguage(kLanguageRussian); }
    void TearDown() override {
        installPromptDialogHost(nullptr);
        setCatalogLanguage(kLanguageRussian);
    }
};

TEST_F(PromptFlowWithoutCallback, EmptyCallbackClosesWhenTheValuesPass) {
    auto host = std::make_shared<ScriptedPromptHost>();
    installPromptDialogHost(host);
    host->pressOk(u"", u"Пароль1", u"Пароль1");
    EXPECT_EQ(promptNewKeyPassword({"ключ"}, {}, PasswordPolicy{}), u"Пароль1");
    EXPECT_EQ(host->pendingSteps(), 0u);
}

// A user can refuse a page they did not expect: the dialog says which origin
// asks; the control panel's own requests name none.
TEST_F(PromptFlowWithoutCallback, DialogsNameTheOriginThatAsks) {
    auto host = std::make_shared<ScriptedPromptHost>();
    installPromptDialogHost(host);
    setCatalogLanguage(kLanguageEnglish);
    host->pressOk(u"1234", u"", u"");
    host->pressOk(u"1234", u"", u"");
    {
        const RequestSiteScope page("bank.test", "https://www.bank.test");
        promptPin({"token"}, [](const std::u16string&) {});
    }
    {
        const RequestSiteScope panel("", "");
        promptPin({"token"}, [](const std::u16string&) {});
    }
    const auto shown = host->transcript();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].header,
              libraryMessages.textString("QS-009005") + "\nRequested by https://www.bank.test");
    EXPECT_EQ(shown[1].header, libraryMessages.textString("QS-009005"));
}

TEST_F(PromptFlowWithoutCallback, NoDialogBackEndEndsAsCancelled) {
    installPromptDialogHost(nullptr);
    try {
        promptPin({"token"}, [](const std::u16string&) { FAIL() << "nobody could type a PIN"; });
        FAIL() << "no cancel";
    } catch (const FunctionCanceled& e) {
        EXPECT_EQ(std::string(e.what()), libraryMessages.textString("QS-007001"));
    }
}

TEST_F(PromptFlowWithoutCallback, CancelFromTheCallbackEndsTheFlowWithItsOwnText) {
    auto host = std::make_shared<ScriptedPromptHost>();
    installPromptDialogHost(host);
    host->pressOk(u"secret");
    host->pressOk(u"never used");
    try {
        promptKeyPassword({"key"}, [](const std::u16string&) {
            throw FunctionCanceled("the device was unplugged");
        });
        FAIL() << "no cancel";
    } catch (const FunctionCanceled& e) {
        EXPECT_EQ(std::string(e.what()), libraryMessages.textString("QS-007002"));
    }
    EXPECT_EQ(host->pendingSteps(), 1u);
}

// Whoever runs the request: gives the prompt its place or not, and says
// whether the request may go on once it works again.
class EndingRequest : public UserWaitObserver {
public:
    EndingRequest(bool placeGiven, bool goesOn) : placeGiven_(placeGiven), goesOn_(goesOn) {}
    void waitingForUser(bool) noexcept override {}
    bool awaitPromptPlace() noexcept override { return placeGiven_; }
    bool mayGoOn() noexcept override { return goesOn_; }

private:
    bool placeGiven_;
    bool goesOn_;
};

// A request told to go no further while its prompt waited, for its place or
// for its turn after the user's answer, ends as when its page left: nothing
// acts on the answer, and however often, the page is not paused as a user
// who declines it would be.
TEST_F(PromptFlowWithoutCallback, ARequestToldToGoNoFurtherEndsAsWhenItsPageLeft) {
    const struct {
        const char* name;
        bool placeGiven;
        bool goesOn;
        const char* code;
    } cases[] = {
        {"woken back from the prompt", true, false, "QS-007009"},
        {"woken waiting for its place", false, false, "QS-007009"},
        {"its place refused", false, true, "QS-007008"},
    };
    auto host = std::make_shared<ScriptedPromptHost>();
    installPromptDialogHost(host);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EndingRequest observer(c.placeGiven, c.goesOn);
        const RequestSiteScope page("ending.test", "https://ending.test", &observer);
        for (int attempt = 0; attempt <= PromptCancels::kCancelsBeforePause; ++attempt) {
            if (c.placeGiven) {
                host->pressOk(u"1234");
            }
            try {
                promptPin({"token"}, [](const std::u16string&) { FAIL() << "the PIN was used"; });
                FAIL() << "no cancel";
            } catch (const FunctionCanceled& e) {
                EXPECT_EQ(std::string(e.what()), libraryMessages.textString(c.code));
            }
        }
        EXPECT_EQ(host->pendingSteps(), 0u);
    }
}

TEST_F(PromptFlowWithoutCallback, WrongSecretInATwoFieldDialogKeepsItsFields) {
    auto host = std::make_shared<ScriptedPromptHost>();
    installPromptDialogHost(host);
    host->pressOk(u"", u"abcdef", u"abcdef");
    host->pressCancel();
    EXPECT_THROW(promptNewPin(
                     {"token"},
                     [](const std::u16string&, const std::u16string&, const std::u16string&) {
                         InvalidPassword::raise(2);
                     },
                     PasswordPolicy{}),
                 FunctionCanceled);
    ASSERT_EQ(host->transcript().size(), 1u);
    EXPECT_EQ(host->transcript()[0].errors.size(), 1u);
    EXPECT_EQ(host->transcript()[0].firstFieldCleared, 0);
}

// A key-store file's key refuses a wrong password with its own error class:
// the dialog empties the field all the same.
TEST_F(PromptFlowWithoutCallback, KeyStoreFilesWrongPasswordEmptiesTheField) {
    auto host = std::make_shared<ScriptedPromptHost>();
    installPromptDialogHost(host);
    host->pressOk(u"wrong");
    host->pressOk(u"right");
    promptKeyPassword({"key"}, [](const std::u16string& password) {
        if (password != u"right") {
            throw icrypto::InvalidPassword();
        }
    });
    ASSERT_EQ(host->transcript().size(), 1u);
    EXPECT_EQ(host->transcript()[0].errors.size(), 1u);
    EXPECT_EQ(host->transcript()[0].firstFieldCleared, 1);
}

TEST_F(PromptFlowWithoutCallback, MessagesFollowTheInterfaceLanguage) {
    auto host = std::make_shared<ScriptedPromptHost>();
    installPromptDialogHost(host);
    setCatalogLanguage(kLanguageEnglish);
    host->pressOk(u"", u"abc", u"abc");
    host->pressOk(u"", u"abcdef", u"abcdeg");
    EXPECT_THROW(promptNewKeyPassword({"key"}, {}, PasswordPolicy{}), FunctionCanceled);
    EXPECT_THAT(host->transcript()[0].errors,
                ::testing::ElementsAre("Allowed length of of password from 6 to 32 charachters",
                                       "Entered passwords are not match"));
}

TEST_F(PromptFlowWithoutCallback, EachFlowOpensItsOwnDialog) {
    auto host = std::make_shared<ScriptedPromptHost>();
    installPromptDialogHost(host);
    const PasswordPolicy policy;
    const auto ignore = [](const std::u16string&, const std::u16string&, const std::u16string&) {};
    for (int i = 0; i < 6; ++i) {
        host->pressCancel();
    }
    EXPECT_THROW(promptPin({"t"}, {}), FunctionCanceled);
    EXPECT_THROW(promptKeyPassword({"k"}, {}), FunctionCanceled);
    EXPECT_THROW(promptChangePin({"t"}, ignore, policy), FunctionCanceled);
    EXPECT_THROW(promptChangeKeyPassword({"k"}, ignore, policy), FunctionCanceled);
    EXPECT_THROW(promptNewPin({"t"}, ignore, policy), FunctionCanceled);
    EXPECT_THROW(promptNewKeyPassword({"k"}, ignore, policy), FunctionCanceled);
    const auto shown = host->transcript();
    ASSERT_EQ(shown.size(), 6u);
    using Labels = std::vector<std::string>;
    EXPECT_EQ(shown[0].header, "Введите PIN-код для хранилища ключей:");
    EXPECT_EQ(shown[0].labels, Labels({"PIN-код:"}));
    EXPECT_EQ(shown[1].header, "Введите пароль для доступа к ключу:");
    EXPECT_EQ(shown[1].labels, Labels({"Пароль:"}));
    EXPECT_EQ(shown[2].header, "Смените PIN-код для хранилища ключей:");
    EXPECT_EQ(shown[2].labels, Labels({"PIN-код:", "Новый PIN-код:", "Подтвердите PIN-код:"}));
    EXPECT_EQ(shown[3].header, "Смените пароль для ключа:");
    EXPECT_EQ(shown[3].labels, Labels({"Пароль:", "Новый пароль:", "Подтвердите пароль:"}));
    EXPECT_EQ(shown[4].header, "Смените PIN-код для хранилища ключей:");
    EXPECT_EQ(shown[4].labels, Labels({"Новый PIN-код:", "Подтвердите PIN-код:"}));
    EXPECT_EQ(shown[5].header, "Введите пароль для доступа к ключу:");
    EXPECT_EQ(shown[5].labels, Labels({"Новый пароль:", "Подтвердите пароль:"}));
    EXPECT_THROW(promptDialogTexts(static_cast<PromptDialogKind>(6)), std::out_of_range);
}

TEST(PromptRules, OnlyTheLengthIsReportedWhenARuleFailsToo) {
    setCatalogLanguage(kLanguageRussian);
    const InputField field{"Новый пароль", u"abc"};
    try {
        checkInputField(field, upperAndDigit(), kPasswordNames);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Допустимая длина пароля от 6 до 32 символов");
    }
}

TEST(PromptRules, EveryCheckIdHasAMessage) {
    for (int32_t id = check_id::kRegex; id <= check_id::kDuplicatedCombinations; ++id) {
        ASSERT_NE(checkMessageCode(id), nullptr) << id;
        EXPECT_NO_THROW(libraryMessages.text(checkMessageCode(id))) << id;
    }
    EXPECT_EQ(checkMessageCode(9), nullptr);
}

TEST(PromptRules, MalformedPagePatternIsShownAsTheFieldError) {
    PasswordPolicy policy;
    policy.checkers[check_id::kRegex] = std::make_shared<RegexChecker>(u"[unclosed");
    EXPECT_THROW(checkInputField({"Новый пароль", u"abcdef"}, policy, kPasswordNames),
                 std::invalid_argument);
}

}  // namespace

}  // namespace prompt_flows_test
