// The built module as other programs see it: pkcs11-tool and p11-kit load
// libpkcs11-kamvo.so and reach the simulated token through pcscd and vpcd.
// A second vpcd slot holds a card of another kind.

#define OPENSSL_SUPPRESS_DEPRECATED

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/hex.h"
#include "pkcs11-module/card/apdu_commands.h"
#include "pkcs11-module/card/card_channel.h"
#include "pkcs11-module/kamvo_pkcs11.h"
#include "pkcs11-module/testing/gost_peer_test_support.h"
#include "tests/cards/kamvo_card.h"
#include "tests/cards/pcscd_service.h"
#include "tests/cards/simulated_card.h"
#include "tests/cards/vpcd_client.h"
#include "tests/support/sanitizer_preload.h"
#include "tests/support/test_support.h"

namespace kamvo_module_integration_test {

namespace {

// Tests the module through programs that load it (pkcs11-tool, p11-kit, p11tool, OpenSSL's engine)
// and through its function list in this process; one test goes below it, to the card channel. The
// fixture puts a Kamvo card and another card into two vpcd readers before each test. A run of
// tool() is a process of its own, so keys, objects and PINs pass from one step to the next in
// card_, which lasts for one test. Results are checked from up to three sides: the text and exit
// code of the program, the simulated card's state and transcript, and OpenSSL's answer for the
// same data.
const std::string kModule = KAMVO_MODULE_PATH;

// module_ stays null in a test that does not call loadModule. GoogleTest builds a new fixture for
// each test, so keys, PINs and tries that one test leaves on card_ do not reach the next.
class KamvoModuleIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        cards::PcscdService& service = cards::PcscdService::instance();
        tokenReader_ = service.readerName(tokenClient_.port());
        otherReader_ = service.readerName(otherClient_.port());
        // Both readers must be seen empty before a card goes in, or the wait for presence further
        // down could be met by a card from the previous test.
        ASSERT_TRUE(cards::PcscdService::waitForCard(tokenReader_, false));
        ASSERT_TRUE(cards::PcscdService::waitForCard(otherReader_, false));
        tokenClient_.insert();
        otherClient_.insert();
        ASSERT_TRUE(cards::PcscdService::waitForCard(tokenReader_, true));
        ASSERT_TRUE(cards::PcscdService::waitForCard(otherReader_, true));
    }
    void TearDown() override {
        tokenClient_.remove();
        otherClient_.remove();
        EXPECT_TRUE(cards::PcscdService::waitForCard(tokenReader_, false));
        EXPECT_TRUE(cards::PcscdService::waitForCard(otherReader_, false));
        if (module_ != nullptr) {
            dlclose(module_);
        }
    }

    // The built module's functions; the module is closed after the test.
    void loadModule(CK_FUNCTION_LIST_PTR* p11) {
        // RTLD_NOW binds the symbols at once, so a missing one fails here and not in the middle of
        // a test. RTLD_LOCAL keeps the module's names from serving libraries loaded later.
        module_ = dlopen(kModule.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module_, nullptr) << dlerror();
        const auto getList =
            reinterpret_cast<CK_C_GetFunctionList>(dlsym(module_, "C_GetFunctionList"));
        ASSERT_NE(getList, nullptr);
        // A failed ASSERT leaves this helper but not the test that called it; callers therefore
        // wrap it in ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(getList(p11), CKR_OK);
    }

    // The arguments go to the shell as they are, so a caller quotes its paths and may add a pipe;
    // the exit code is then that of the last command in it. A tool that hangs is ended by timeout
    // after 60 seconds with code 124, which no step expects.
    static testsupport::CommandResult tool(const std::string& arguments) {
        return testsupport::runCommand("env " + testsupport::sanitizerPreloadForOutsideProgram() +
                                       "timeout 60 pkcs11-tool --module '" + kModule + "' " +
                                       arguments + " 2>&1");
    }

    cards::KamvoCard card_;
    cards::SimulatedCard other_;
    // Declared after the cards they are built on, so the clients are also destroyed first. The
    // port after the first belongs to the second vpcd slot.
    cards::VpcdClient tokenClient_{card_, cards::PcscdService::instance().firstPort()};
    cards::VpcdClient otherClient_{
        other_, static_cast<uint16_t>(cards::PcscdService::instance().firstPort() + 1)};
    std::string tokenReader_;
    std::string otherReader_;
    void* module_ = nullptr;
};

// A mechanism as pkcs11-tool takes it on its command line and lists one it
// has no name for.
std::string toolMechanism(CK_MECHANISM_TYPE type) {
    // Room for 0x, two hex digits for each byte of the type and the closing zero: 19 characters
    // where the type has 8 bytes, which the largest value fills exactly.
    char text[2 + 2 * sizeof type + 1];
    std::snprintf(text, sizeof text, "0x%lX", type);
    return text;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST_F(KamvoModuleIntegration, ExportsExactlyItsSeventyNames) {
    const auto result =
        testsupport::runCommand("nm -D --defined-only '" + kModule + "' | awk '{print $3}'");
    ASSERT_EQ(result.exitCode, 0);
    std::istringstream lines(result.output);
    std::vector<std::string> names;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) {
            names.push_back(line);
        }
    }
    // The count finds an export too many or too few; the six names below must be among them, which
    // a bare count could not tell.
    EXPECT_EQ(names.size(), 70u) << result.output;
    for (const char* name : {"C_GetFunctionList", "C_Initialize", "C_WrapKey", "C_CancelFunction",
                             "KamvoPKCS11_CreateCSR", "KamvoPKCS11_VerifyCertificate"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    }
}

TEST_F(KamvoModuleIntegration, PkcsToolDrivesTheToken) {
    // Three tries are left to begin with, so the wrong PIN must leave 2, and the right one after
    // it must bring the counter back to 10.
    card_.setTries(0x05, 3);
    // The steps run in this order on one card, and each starts from the PINs left by the one
    // before: the user PIN goes from 12345678 to 1111, then to 2222 by the SO. In other
    // flags=0xa0002000 the two tries left stand in bits 12 to 15 (the digit 2) and the 10 in the
    // top four bits, as the in-process test of the token information reads them.
    const struct {
        const char* name;
        std::string arguments;
        int exitCode;
        std::vector<std::string> shows;
        int userTriesAfter;  // -1: not looked at
    } steps[] = {
        {"library",
         "-I",
         0,
         {"Manufacturer     QUOLT", "quokcs11, build a8e8a55fb45db104 (ver 1.4)"},
         -1},
        {"slots",
         "-L",
         0,
         {"token label        : Kamvo token", "token manufacturer : Brastelon",
          "token model        : MS_KEY K", "serial num         : KMV000000042",
          "pkcs11-kamvo: public software-token slot"},
         -1},
        {"mechanisms",
         "-M",
         0,
         {"GOSTR3410-KEY-PAIR-GEN", "SHA512-RSA-PKCS", "mechtype-" + toolMechanism(CKM_GOST_KEG)},
         -1},
        {"wrong PIN", "--login --pin 0000 --show-info", 1, {"CKR_PIN_INCORRECT"}, 2},
        {"tries in the flags", "-T", 0, {"user PIN count low", "other flags=0xa0002000"}, -1},
        {"PIN", "--login --pin 12345678 --show-info", 0, {}, 10},
        {"the tool's own checks", "--login --pin 12345678 --test", 0, {"No errors"}, 10},
        {"PIN change", "--change-pin --pin 12345678 --new-pin 1111", 0, {}, 10},
        {"SO sets the PIN",
         "--login --login-type so --so-pin 87654321 --init-pin --new-pin 2222",
         0,
         {},
         10},
        {"flags after", "-T", 0, {"user PIN to be changed"}, -1},
        {"token initialisation", "--init-token --so-pin 2222 --label any", 0, {}, 10},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        card_.clearTranscript();
        const auto result = tool(step.arguments);
        std::string sent;
        for (const std::string& command : card_.transcriptHex()) {
            sent += command + "\n";
        }
        EXPECT_EQ(result.exitCode, step.exitCode) << result.output << "card got:\n" << sent;
        for (const std::string& part : step.shows) {
            EXPECT_TRUE(contains(result.output, part)) << part << " in:\n" << result.output;
        }
        if (step.userTriesAfter >= 0) {
            EXPECT_EQ(card_.tries(0x05), step.userTriesAfter);
        }
        if (std::string(step.name) == "slots") {
            // The other card's reader is a slot without a token; slot 0 is last.
            const size_t other = result.output.find(otherReader_);
            // Positions in the text stand for the order of slots. If the token's reader were not
            // listed, its find would give npos, which no position exceeds, so that comparison
            // would fail as well.
            const size_t software = result.output.find("Slot 0 (0x0)");
            EXPECT_NE(other, std::string::npos) << result.output;
            EXPECT_GT(software, result.output.find(tokenReader_)) << result.output;
            EXPECT_GT(software, other) << result.output;
        }
        if (std::string(step.name) == "mechanisms") {
            // Two header lines and each of the 101 types once.
            EXPECT_EQ(std::count(result.output.begin(), result.output.end(), '\n'), 103)
                << result.output;
        }
    }
    // The simulator is asked directly: the initialisation must have left the flag for a changed
    // PIN at 0, and the logins of the earlier tool runs must not have left the user PIN verified.
    EXPECT_EQ(card_.pinChangedFlag(), 0);
    EXPECT_FALSE(card_.verified(0x05));
}

// How often the thread test runs in a row: once in the suite, more through
// scripts/pkcs-tool-threads.sh, which sets QUOLT_THREAD_TEST_RUNS.
int threadTestRuns() {
    const char* runs = std::getenv("QUOLT_THREAD_TEST_RUNS");
    // Unset, zero, negative and non-numeric values give one run, since atoi returns 0 for text
    // without leading digits; 20 gives twenty runs.
    return runs != nullptr && std::atoi(runs) > 0 ? std::atoi(runs) : 1;
}

// pkcs11-tool's thread test: three threads that each initialise the module,
// ask for its information, list the slots and read the first slot's token,
// while the tool initialises the module itself and lists the slots. The
// tool waits 30 s for a thread still at work when it has done its own part,
// which costs time but is no failure.
TEST_F(KamvoModuleIntegration, PkcsToolThreadsShareOneInitialisation) {
    const std::string thread = "--test-threads ILGISLT0 ";
    for (int run = 0; run < threadTestRuns(); ++run) {
        SCOPED_TRACE(run);
        const auto result = tool(thread + thread + thread + "-L");
        EXPECT_EQ(result.exitCode, 0) << result.output;
        EXPECT_TRUE(contains(result.output, "all threads have ended with CKR_OK")) << result.output;
        EXPECT_TRUE(contains(result.output, "token label        : Kamvo token")) << result.output;
    }
}

TEST_F(KamvoModuleIntegration, PkcsToolManagesKeysAndObjects) {
    testsupport::TemporaryFolder folder;
    const std::string data = (folder / "data.bin").string();
    const std::string certificate = (folder / "certificate.der").string();
    const std::string readBack = (folder / "read.bin").string();
    testsupport::writeFile(folder / "data.bin", testsupport::bytesOf("data object content"));
    // A throwaway certificate for an EC key of its own, tied to none of the card's keys: the step
    // that writes a certificate needs real DER, and the card has only to store it.
    ASSERT_EQ(testsupport::runCommand("openssl req -x509 -newkey ec -pkeyopt "
                                      "ec_paramgen_curve:prime256v1 -nodes -subj /CN=card -days 1 "
                                      "-keyout '" +
                                      (folder / "key.pem").string() + "' -outform DER -out '" +
                                      certificate + "' 2>&1")
                  .exitCode,
              0);
    const std::string login = "--login --pin 12345678 ";
    // Texts in shows must occur in the tool's output and texts in hides must not. The steps build
    // on each other, as an object written by one is read, deleted and looked for by later ones.
    struct Step {
        std::string name;
        std::string arguments;
        std::vector<std::string> shows;
        std::vector<std::string> hides;
    };
    std::vector<Step> steps;
    const char* keyTypes[] = {"GOSTR3410-2012-256:A", "GOSTR3410-2012-256:B",
                              "GOSTR3410-2012-256:C", "GOSTR3410-2012-256:D",
                              "GOSTR3410-2012-512:A", "GOSTR3410-2012-512:B",
                              "GOSTR3410-2012-512:C"};
    int id = 1;
    // Pair n gets the label keyn and the id 0n, from key1 with 01 to key7 with 07. The single
    // digit after the 0 would hold up to nine pairs, and the certificate further down takes 09.
    for (const char* keyType : keyTypes) {
        steps.push_back({std::string("key pair ") + keyType,
                         login + "--keypairgen --key-type " + keyType + " --label key" +
                             std::to_string(id) + " --id 0" + std::to_string(id),
                         {"Private Key Object", "label:      key" + std::to_string(id)},
                         {}});
        ++id;
    }
    steps.push_back(
        {"keys after login", login + "-O", {"Private Key Object", "label:      key7"}, {}});
    steps.push_back({"keys without login", "-O", {"Public Key Object"}, {"Private Key Object"}});
    steps.push_back({"write data",
                     login + "--write-object '" + data + "' --type data --label notes",
                     {"Data object"},
                     {}});
    steps.push_back(
        {"write certificate",
         login + "--write-object '" + certificate + "' --type cert --label cert --id 09",
         {"Certificate Object"},
         {}});
    steps.push_back({"read data",
                     "--read-object --type data --label notes --output-file '" + readBack + "'",
                     {},
                     {}});
    steps.push_back({"delete data", login + "--delete-object --type data --label notes", {}, {}});
    steps.push_back({"objects", "-O", {"Certificate Object", "label:      cert"}, {"notes"}});
    // od prints the 16 bytes as 16 words and wc counts them. The exit code of this step is that of
    // wc, so the count is what tells whether the tool delivered.
    steps.push_back({"random", "--generate-random 16 | od -An -tx1 | wc -w", {"16"}, {}});
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        card_.clearTranscript();
        const auto result = tool(step.arguments);
        EXPECT_EQ(result.exitCode, 0) << result.output;
        for (const std::string& part : step.shows) {
            EXPECT_TRUE(contains(result.output, part)) << part << " in:\n" << result.output;
        }
        for (const std::string& part : step.hides) {
            EXPECT_FALSE(contains(result.output, part)) << part << " in:\n" << result.output;
        }
        if (step.name == "read data") {
            EXPECT_EQ(testsupport::readFile(folder / "read.bin"),
                      testsupport::bytesOf("data object content"));
        }
        if (step.name == "random") {
            const auto sent = card_.transcriptHex();
            // GET CHALLENGE for 0x10, that is 16 bytes: the request for random numbers went to the
            // card and was not met in software alone.
            EXPECT_NE(std::find(sent.begin(), sent.end(), "0084000010"), sent.end());
        }
    }
    // The simulator's algorithm number for the key at each index, in the order of keyTypes: set A
    // of 256 bits is 5, set B is 2, and the three 512-bit sets are 9, 10 and 11.
    const int algorithms[] = {5, 2, 1, 3, 9, 10, 11};
    for (int index = 0; index < 7; ++index) {
        EXPECT_EQ(card_.keyAlgorithm(index), algorithms[index]) << index;
    }
    // Pulled and put back, the card still lists its keys.
    tokenClient_.remove();
    // The removal has to be seen by pcscd before the card goes back, or the wait for presence
    // after it could be met by the old state.
    ASSERT_TRUE(cards::PcscdService::waitForCard(tokenReader_, false));
    tokenClient_.insert();
    ASSERT_TRUE(cards::PcscdService::waitForCard(tokenReader_, true));
    const auto listed = tool(login + "-O");
    EXPECT_TRUE(contains(listed.output, "label:      key4")) << listed.output;
}

// Card signatures, their verification and the digests through pkcs11-tool:
// raw-hash and hashing mechanisms on keys of both sizes, and the digests
// equal to OpenSSL's (vendor mechanisms by their numbers).
TEST_F(KamvoModuleIntegration, PkcsToolSignsVerifiesAndHashes) {
    testsupport::TemporaryFolder folder;
    const auto file = [&](const char* name) { return "'" + (folder / name).string() + "'"; };
    testsupport::writeFile(folder / "data.bin", testsupport::bytesOf("signed by the card"));
    testsupport::writeFile(folder / "hash32.bin", Bytes(32, 0x5A));
    testsupport::writeFile(folder / "hash64.bin", Bytes(64, 0xA5));
    const std::string login = "--login --pin 12345678 ";
    for (const char* keyType : {"GOSTR3410-2012-256:B --id 01", "GOSTR3410-2012-512:A --id 02"}) {
        const auto made = tool(login + "--keypairgen --key-type " + std::string(keyType));
        ASSERT_EQ(made.exitCode, 0) << made.output;
    }
    struct Case {
        std::string mechanism;
        const char* id;
        const char* input;
    };
    // The two raw mechanisms sign a ready hash, so their input has exactly the size of one, 32
    // bytes for the 256-bit key and 64 for the 512-bit key. The other two hash the message
    // themselves and take a file of any length.
    const Case cases[] = {{"GOSTR3410", "01", "hash32.bin"},
                          {toolMechanism(CKM_GOSTR3410_WITH_GOSTR3411_12_256), "01", "data.bin"},
                          {toolMechanism(CKM_GOSTR3410_512), "02", "hash64.bin"},
                          {toolMechanism(CKM_GOSTR3410_WITH_GOSTR3411_12_512), "02", "data.bin"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mechanism);
        const std::string common =
            std::string("-m ") + c.mechanism + " --id " + c.id + " --input-file " + file(c.input);
        const auto signedOut = tool(login + "--sign " + common + " --output-file " + file("sig"));
        ASSERT_EQ(signedOut.exitCode, 0) << signedOut.output;
        const auto verified =
            tool(login + "--verify " + common + " --signature-file " + file("sig"));
        EXPECT_TRUE(contains(verified.output, "Signature is valid")) << verified.output;
    }
    // Every digest of the module; MD2 against RFC 1319's "abc", as OpenSSL
    // no longer has it. GOST R 34.11-94 comes least significant byte first
    // from both.
    testsupport::writeFile(folder / "abc.bin", testsupport::bytesOf("abc"));
    // One of openssl and expectedHex is set in each row: options for openssl dgst to compare with,
    // or a fixed answer where there is nothing to compare with.
    struct Digest {
        std::string mechanism;
        const char* openssl;
        const char* expectedHex;
    };
    const Digest digests[] = {
        {"0x200", nullptr, "DA853B0D3F88D99B30283A69E6DED6BB"},
        {"0x210", "-md5", nullptr},
        {"SHA-1", "-sha1", nullptr},
        {"SHA224", "-sha224", nullptr},
        {"SHA256", "-sha256", nullptr},
        {"SHA384", "-sha384", nullptr},
        {"SHA512", "-sha512", nullptr},
        {"0x1210", "-engine gost -md_gost94", nullptr},
        {toolMechanism(CKM_GOSTR3411_12_256), "-engine gost -md_gost12_256", nullptr},
        {toolMechanism(CKM_GOSTR3411_12_512), "-engine gost -md_gost12_512", nullptr}};
    for (const Digest& d : digests) {
        SCOPED_TRACE(d.mechanism);
        const char* input = d.openssl != nullptr ? "data.bin" : "abc.bin";
        const auto hashed = tool(std::string("--hash -m ") + d.mechanism + " --input-file " +
                                 file(input) + " --output-file " + file("module.bin"));
        ASSERT_EQ(hashed.exitCode, 0) << hashed.output;
        if (d.openssl == nullptr) {
            EXPECT_EQ(utils::toHex(testsupport::readFile(folder / "module.bin")), d.expectedHex);
            continue;
        }
        const auto expected =
            testsupport::runCommand(std::string("openssl dgst ") + d.openssl + " -binary -out " +
                                    file("openssl.bin") + " " + file(input) + " 2>&1");
        ASSERT_EQ(expected.exitCode, 0) << expected.output;
        EXPECT_EQ(testsupport::readFile(folder / "module.bin"),
                  testsupport::readFile(folder / "openssl.bin"));
    }
}

// The module's lines of an asn1parse listing that follow an extension's
// OBJECT line, up to the next OBJECT line.
std::string extensionLines(const std::string& listing, const std::string& name) {
    // The colon ties the search to the start of a name, so X509v3 Key Usage is not found in the
    // middle of a longer one. An absent extension gives an empty string, in which the callers'
    // checks find nothing and fail.
    const size_t at = listing.find(":" + name);
    if (at == std::string::npos) {
        return {};
    }
    const size_t next = listing.find("OBJECT", at);
    return listing.substr(at, next == std::string::npos ? std::string::npos : next - at);
}

// OpenSSL's command line as the peer: card signatures checked by `openssl
// dgst -verify` against a SubjectPublicKeyInfo made from the public key's
// CKA_VALUE, and the module's certificate requests by `openssl req -verify`
// and `asn1parse`, for keys of both sizes.
TEST_F(KamvoModuleIntegration, OpensslChecksCardSignaturesAndRequests) {
    testsupport::TemporaryFolder folder;
    const auto file = [&](const std::string& name) { return "'" + (folder / name).string() + "'"; };
    testsupport::writeFile(folder / "data.bin", testsupport::bytesOf("checked by openssl"));
    const std::string login = "--login --pin 12345678 ";
    struct Case {
        const char* keyType;
        CK_BYTE id;
        std::string mechanism;
        const char* digest;
    };
    const Case cases[] = {{"GOSTR3410-2012-256:B", 1,
                           toolMechanism(CKM_GOSTR3410_WITH_GOSTR3411_12_256), "-md_gost12_256"},
                          {"GOSTR3410-2012-512:A", 2,
                           toolMechanism(CKM_GOSTR3410_WITH_GOSTR3411_12_512), "-md_gost12_512"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keyType);
        const std::string id = " --id 0" + std::to_string(c.id);
        const auto made = tool(login + "--keypairgen --key-type " + c.keyType + id);
        ASSERT_EQ(made.exitCode, 0) << made.output;
        const std::string prefix = std::to_string(c.id);
        const auto signedOut = tool(login + "--sign -m " + c.mechanism + id + " --input-file " +
                                    file("data.bin") + " --output-file " + file(prefix + ".sig"));
        ASSERT_EQ(signedOut.exitCode, 0) << signedOut.output;
        // One bit changed in the fourth byte gives a signature of the right length that must not
        // verify, for the counter-check further down.
        Bytes flipped = testsupport::readFile(folder / (prefix + ".sig"));
        flipped[3] ^= 1;
        testsupport::writeFile(folder / (prefix + ".bad"), flipped);
    }

    // The public values and the requests through the module itself.
    void* module = dlopen(kModule.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    const auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
    // KamvoPKCS11_CreateCSR has no place in the standard function list, so it is looked up by
    // name. decltype takes the type from the header without evaluating anything, so the test needs
    // no link to the module.
    const auto createCsr =
        reinterpret_cast<decltype(&KamvoPKCS11_CreateCSR)>(dlsym(module, "KamvoPKCS11_CreateCSR"));
    ASSERT_NE(createCsr, nullptr);
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    ASSERT_EQ(getList(&p11), CKR_OK);
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    CK_SLOT_ID slot = 0;
    CK_ULONG count = 1;
    ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, &slot, &count), CKR_OK);
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    CK_UTF8CHAR pin[] = "12345678";
    ASSERT_EQ(p11->C_Login(session, CKU_USER, pin, 8), CKR_OK);
    // Both halves of a pair were made under one id, so the class has to be matched as well. The
    // search is closed with C_FindObjectsFinal because a session can have only one open, and the
    // next find would be refused.
    const auto find = [&](CK_OBJECT_CLASS objectClass, CK_BYTE id) {
        CK_ATTRIBUTE match[] = {{CKA_CLASS, &objectClass, sizeof objectClass}, {CKA_ID, &id, 1}};
        CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
        CK_ULONG found = 0;
        EXPECT_EQ(p11->C_FindObjectsInit(session, match, 2), CKR_OK);
        EXPECT_EQ(p11->C_FindObjects(session, &object, 1, &found), CKR_OK);
        EXPECT_EQ(p11->C_FindObjectsFinal(session), CKR_OK);
        EXPECT_EQ(found, 1u);
        return object;
    };
    const auto attribute = [&](CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
        // Asked twice: a null pValue makes the module answer only the length, for which the buffer
        // is then made, and the second call fills it.
        CK_ATTRIBUTE query{type, nullptr, 0};
        EXPECT_EQ(p11->C_GetAttributeValue(session, object, &query, 1), CKR_OK);
        Bytes value(query.ulValueLen);
        query.pValue = value.data();
        EXPECT_EQ(p11->C_GetAttributeValue(session, object, &query, 1), CKR_OK);
        return value;
    };
    for (const Case& c : cases) {
        const std::string prefix = std::to_string(c.id);
        const CK_OBJECT_HANDLE publicKey = find(CKO_PUBLIC_KEY, c.id);
        testsupport::writeFile(
            folder / (prefix + ".spki"),
            kamvo::testing::gostSubjectPublicKeyInfo(attribute(publicKey, CKA_VALUE),
                                                     attribute(publicKey, CKA_GOSTR3410_PARAMS)));
        // Name and value alternate, and the counts passed to createCsr are of strings, not pairs:
        // two pairs make 4.
        const char* subject[] = {"CN", "Kamvo user", "C", "RU"};
        const char* extensions[] = {"keyUsage", "critical,digitalSignature,nonRepudiation",
                                    "subjectKeyIdentifier", "OCTETSTRING:0102"};
        const CK_OBJECT_HANDLE privateKey = find(CKO_PRIVATE_KEY, c.id);
        Bytes request(4096);
        CK_ULONG length = request.size();
        ASSERT_EQ(createCsr(session, privateKey, subject, 4, nullptr, 0, extensions, 4,
                            request.data(), &length),
                  CKR_OK);
        request.resize(length);
        testsupport::writeFile(folder / (prefix + ".req"), request);
    }
    EXPECT_EQ(p11->C_CloseSession(session), CKR_OK);
    EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    dlclose(module);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.keyType);
        const std::string prefix = std::to_string(c.id);
        const std::string verify = std::string("openssl dgst -engine gost ") + c.digest +
                                   " -keyform DER -verify " + file(prefix + ".spki") +
                                   " -signature ";
        const auto good = testsupport::runCommand(verify + file(prefix + ".sig") + " " +
                                                  file("data.bin") + " 2>&1");
        EXPECT_EQ(good.exitCode, 0) << good.output;
        EXPECT_TRUE(contains(good.output, "Verified OK")) << good.output;
        const auto bad = testsupport::runCommand(verify + file(prefix + ".bad") + " " +
                                                 file("data.bin") + " 2>&1");
        // Shows that the success above depends on the signature: the same key and data with one
        // bit of the signature changed must be refused.
        EXPECT_NE(bad.exitCode, 0) << bad.output;

        // req -verify checks the request with the public key inside it, so verify OK also means
        // that the key in the request belongs to the card key that signed it.
        const auto parsed =
            testsupport::runCommand("openssl req -engine gost -inform DER -in " +
                                    file(prefix + ".req") + " -verify -text -noout 2>&1");
        EXPECT_EQ(parsed.exitCode, 0) << parsed.output;
        EXPECT_TRUE(contains(parsed.output, "verify OK")) << parsed.output;
        EXPECT_TRUE(contains(parsed.output, "CN = Kamvo user")) << parsed.output;
        const auto listing = testsupport::runCommand("openssl asn1parse -inform DER -in " +
                                                     file(prefix + ".req") + " 2>&1");
        ASSERT_EQ(listing.exitCode, 0) << listing.output;
        const std::string keyUsage = extensionLines(listing.output, "X509v3 Key Usage");
        EXPECT_TRUE(contains(keyUsage, "BOOLEAN           :255")) << listing.output;
        // The 255 above is DER's TRUE, the mark of a critical extension. 03 02 06 C0 is a BIT
        // STRING of two content bytes: 6 unused bits, then C0, the first two bits set, which are
        // digitalSignature and nonRepudiation.
        EXPECT_TRUE(contains(keyUsage, "[HEX DUMP]:030206C0")) << listing.output;
        const std::string identifier =
            extensionLines(listing.output, "X509v3 Subject Key Identifier");
        // OCTETSTRING:0102 given to createCsr comes out as 04 02 01 02: the tag, the length 2 and
        // the two bytes.
        EXPECT_TRUE(contains(identifier, "[HEX DUMP]:04020102")) << listing.output;
    }
}

TEST_F(KamvoModuleIntegration, TokenInformationAndEventsThroughPcscd) {
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    ASSERT_NO_FATAL_FAILURE(loadModule(&p11));
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    card_.setTries(0x05, 2);
    CK_SLOT_ID ids[8];
    CK_ULONG count = 8;
    ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, ids, &count), CKR_OK);
    ASSERT_EQ(count, 1u);
    CK_TOKEN_INFO info;
    ASSERT_EQ(p11->C_GetTokenInfo(ids[0], &info), CKR_OK);
    // The flags carry numbers too: the tries left in bits 12 to 15, and 10 in the top four bits.
    // With two tries, 0xA0002000 gives 0xA0002 after the shift by 12, and the mask leaves 2.
    EXPECT_EQ((info.flags >> 12) & 0xF, 2u);
    EXPECT_EQ(info.flags >> 28, 10u);
    EXPECT_NE(info.flags & CKF_USER_PIN_COUNT_LOW, 0u);

    // A wrong PIN answered 63 C1, then a session that logs in and closes
    // logs the card out.
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(p11->C_OpenSession(ids[0], CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    CK_UTF8CHAR wrong[] = "0000";
    EXPECT_EQ(p11->C_Login(session, CKU_USER, wrong, 4), CKR_PIN_INCORRECT);
    CK_UTF8CHAR pin[] = "12345678";
    ASSERT_EQ(p11->C_Login(session, CKU_USER, pin, 8), CKR_OK);
    // Cleared between the login and the close, so that the command looked for below was sent by
    // C_CloseSession.
    card_.clearTranscript();
    ASSERT_EQ(p11->C_CloseSession(session), CKR_OK);
    const auto sent = card_.transcriptHex();
    EXPECT_NE(std::find(sent.begin(), sent.end(), "80520000"), sent.end());

    // Removal and insertion of the token wake C_WaitForSlotEvent.
    const CK_SLOT_ID tokenSlot = ids[0];
    // The card is in the reader at this point, so the removal comes first and the insertion undoes
    // it.
    for (const bool insert : {false, true}) {
        // The change comes from a second thread because C_WaitForSlotEvent with flags 0 blocks
        // this one. The 300 ms give the wait time to begin before the event happens.
        std::thread change([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            if (insert) {
                tokenClient_.insert();
            } else {
                tokenClient_.remove();
            }
        });
        CK_SLOT_ID slot = 99;
        EXPECT_EQ(p11->C_WaitForSlotEvent(0, &slot, nullptr), CKR_OK);
        change.join();
        EXPECT_EQ(slot, tokenSlot);
        CK_SLOT_INFO slotInfo;
        ASSERT_EQ(p11->C_GetSlotInfo(tokenSlot, &slotInfo), CKR_OK);
        EXPECT_EQ((slotInfo.flags & CKF_TOKEN_PRESENT) != 0, insert);
    }
    EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK);
}

TEST_F(KamvoModuleIntegration, AResetByAnotherClientBetweenTransactionsIsHealed) {
    kamvo::CardChannel channel;
    ASSERT_EQ(kamvo::cardConnect(tokenReader_.c_str(), "T0", &channel), kamvo::kStatusOk);
    // A whole transaction is opened and closed first, so the reset further down falls between two
    // transactions of a connection that has already worked.
    ASSERT_EQ(kamvo::cardBeginTransaction(&channel), kamvo::kStatusOk);
    ASSERT_EQ(kamvo::cardEndTransaction(&channel), kamvo::kStatusOk);

    SCARDCONTEXT context = 0;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context), SCARD_S_SUCCESS);
    SCARDHANDLE other = 0;
    DWORD protocol = 0;
    ASSERT_EQ(SCardConnect(context, tokenReader_.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0,
                           &other, &protocol),
              SCARD_S_SUCCESS);
    const int resetsBefore = card_.resetCount();
    // SCardReconnect with SCARD_RESET_CARD resets the card under the first connection. PC/SC then
    // answers that connection's next call with SCARD_W_RESET_CARD until it reconnects, and
    // cardBeginTransaction has to cope with this on its own.
    ASSERT_EQ(
        SCardReconnect(other, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0, SCARD_RESET_CARD, &protocol),
        SCARD_S_SUCCESS);
    SCardDisconnect(other, SCARD_LEAVE_CARD);
    SCardReleaseContext(context);
    // Without a reset that took place, the success below would prove nothing.
    EXPECT_GT(card_.resetCount(), resetsBefore);

    EXPECT_EQ(kamvo::cardBeginTransaction(&channel), kamvo::kStatusOk);
    kamvo::CardReply reply;
    EXPECT_EQ(kamvo::apduReadTokenData(&channel, &reply), kamvo::kStatusOk);
    EXPECT_EQ(kamvo::cardEndTransaction(&channel), kamvo::kStatusOk);
    kamvo::cardDisconnect(&channel);
}

TEST_F(KamvoModuleIntegration, P11KitListsTheModuleAndItsToken) {
    testsupport::TemporaryFolder home;
    // The folder gets the mode 0755, so that the other user p11-kit may run as can enter it and
    // read the configuration and the module.
    std::filesystem::permissions(
        home.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                         std::filesystem::perms::others_exec);
    std::filesystem::create_directories(home / ".config/pkcs11/modules");
    // A copy in the folder, which that user can read wherever the build is.
    const std::string module = (home / "libpkcs11-kamvo.so").string();
    std::filesystem::copy_file(kModule, module);
    // p11-kit takes the module's name from the file name, so kamvo.module appears as kamvo in the
    // listing.
    testsupport::writeFile(home / ".config/pkcs11/modules/kamvo.module",
                           testsupport::bytesOf("module: " + module + "\n"));
    // p11-kit reads no user configuration as root: it runs as nobody then.
    const std::string asUser =
        geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    const auto result =
        testsupport::runCommand(asUser + "env " + testsupport::sanitizerPreloadForOutsideProgram() +
                                "HOME='" + home.path() + "' timeout 60 p11-kit list-modules 2>&1");
    EXPECT_EQ(result.exitCode, 0) << result.output;
    const size_t ours = result.output.find("kamvo: " + module);
    ASSERT_NE(ours, std::string::npos) << result.output;
    // Cuts out the part from our module's line to the end of the first token line after it, so
    // that text of other modules on the machine cannot satisfy the checks. Without a token line
    // the searches give npos, the section runs to the end of the output, and the check for the
    // token fails.
    const std::string section = result.output.substr(
        ours, result.output.find("\n", result.output.find("token: ", ours)) - ours);
    EXPECT_TRUE(contains(section, "library-description: quokcs11, build a8e8a55fb45db104"))
        << result.output;
    EXPECT_TRUE(contains(section, "token: Kamvo token")) << result.output;
}

// A restart of the PC/SC service (an upgrade, a crash and its restart)
// between two requests, or during one, costs no request: the module attaches
// to the new service and goes on.
TEST_F(KamvoModuleIntegration, APcscdRestartCostsNoRequest) {
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    ASSERT_NO_FATAL_FAILURE(loadModule(&p11));
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    // What the signing library does for a chain or request check: the slot
    // list, then a session on the software slot.
    const auto softwareRequest = [&]() -> CK_RV {
        // First the number of slots, then the slots themselves; CK_FALSE takes in those without a
        // token. Each step runs only if the one before it gave CKR_OK, so the first error is what
        // comes back.
        CK_ULONG count = 0;
        CK_RV rv = p11->C_GetSlotList(CK_FALSE, nullptr, &count);
        std::vector<CK_SLOT_ID> ids(count);
        if (rv == CKR_OK) {
            rv = p11->C_GetSlotList(CK_FALSE, ids.data(), &count);
        }
        CK_SESSION_HANDLE session = 0;
        if (rv == CKR_OK) {
            rv = p11->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
        }
        return rv == CKR_OK ? p11->C_CloseSession(session) : rv;
    };
    // And for the token: its slot and its information.
    const auto tokenRequest = [&]() -> CK_RV {
        CK_SLOT_ID ids[4];
        CK_ULONG count = 4;
        CK_RV rv = p11->C_GetSlotList(CK_TRUE, ids, &count);
        // With another count than one, ids[0] might hold nothing, so the request ends with an
        // error of its own.
        if (rv == CKR_OK && count != 1) {
            return CKR_TOKEN_NOT_PRESENT;
        }
        CK_TOKEN_INFO info;
        return rv == CKR_OK ? p11->C_GetTokenInfo(ids[0], &info) : rv;
    };
    // Both requests succeed once before anything is restarted, so the module has been in touch
    // with the old service and a failure in the loop points to the restart.
    ASSERT_EQ(softwareRequest(), CKR_OK);
    ASSERT_EQ(tokenRequest(), CKR_OK);
    for (const bool duringRestart : {false, true}) {
        SCOPED_TRACE(duringRestart ? "a request while the service restarts"
                                   : "requests after the restart");
        // Keeps CKR_OK in the first round, where no thread is started; in the second the thread
        // writes it, and it is read after the join.
        CK_RV during = CKR_OK;
        std::thread request;
        // The callback starts the request on its own thread and returns at once, so a request that
        // waits for the service does not hold up the restart.
        const bool restarted = cards::PcscdService::instance().restart([&] {
            if (duringRestart) {
                request = std::thread([&] { during = softwareRequest(); });
            }
        });
        if (!restarted) {
            GTEST_SKIP() << "skip condition pcscd-not-started-by-the-tests: pcscd was not started "
                            "by the tests";
        }
        if (request.joinable()) {
            request.join();
        }
        EXPECT_EQ(during, CKR_OK);
        // Asked before the cards are put back: the software slot must work with the new service
        // while the readers may still be empty.
        EXPECT_EQ(softwareRequest(), CKR_OK);
        // The cards come back once the new service's reader driver is up.
        tokenClient_.remove();
        otherClient_.remove();
        tokenClient_.insert();
        otherClient_.insert();
        ASSERT_TRUE(cards::PcscdService::waitForCard(tokenReader_, true));
        EXPECT_EQ(tokenRequest(), CKR_OK);
    }
    EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK);
}

// C_Finalize while other threads still call in: a thread waiting for a slot
// event is told the module is no longer initialised, threads that digest
// get the same answer once it is done, and the process lives on.
TEST_F(KamvoModuleIntegration, FinalizeEndsWaitsAndDigestsOfOtherThreads) {
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    ASSERT_NO_FATAL_FAILURE(loadModule(&p11));
    // Two rounds, with the cards in and then with both taken out. Each has its own C_Initialize
    // and C_Finalize, so the second also shows that the module can be started again after it was
    // ended with calls under way.
    for (const bool readers : {true, false}) {
        SCOPED_TRACE(readers ? "readers watched" : "no reader: a wait for new readers");
        if (!readers) {
            tokenClient_.remove();
            otherClient_.remove();
            // Gone before the wait begins: the wait is for an event yet to come.
            ASSERT_TRUE(cards::PcscdService::waitForCard(tokenReader_, false));
            ASSERT_TRUE(cards::PcscdService::waitForCard(otherReader_, false));
        }
        ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
        CK_ULONG count = 0;
        ASSERT_EQ(p11->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
        std::atomic<CK_RV> waited{CKR_OK};
        // With flags 0 the call blocks until something happens; the test moves no card during the
        // round, so C_Finalize has to end it. Should the thread only get there after C_Finalize,
        // the answer is the same.
        std::thread waiter([&] {
            CK_SLOT_ID slot = 0;
            waited = p11->C_WaitForSlotEvent(0, &slot, nullptr);
        });
        std::vector<std::thread> digesters;
        // Sized before the threads start and not resized after, so each thread can write its own
        // element without a lock.
        std::vector<CK_RV> lastAnswers(4, CKR_OK);
        // Digesters past their first digest (or out of their loop).
        std::atomic<size_t> underWay{0};
        for (size_t i = 0; i < lastAnswers.size(); ++i) {
            digesters.emplace_back([&, i] {
                // A session of its own for each thread, since a session holds one digest operation
                // at a time. Slot 0 needs no card, so the digests also run in the second round.
                CK_SESSION_HANDLE session = 0;
                CK_RV rv = p11->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
                CK_BYTE data[64] = {};
                CK_BYTE digest[32];
                bool counted = false;
                // Left only when a call fails, which in a good run is the work of C_Finalize.
                while (rv == CKR_OK) {
                    CK_MECHANISM streebog{CKM_GOSTR3411_12_256, nullptr, 0};
                    // Set anew in each pass, because C_Digest takes the buffer's size here and
                    // overwrites it with the length of the digest.
                    CK_ULONG length = sizeof digest;
                    rv = p11->C_DigestInit(session, &streebog);
                    if (rv == CKR_OK) {
                        rv = p11->C_Digest(session, data, sizeof data, digest, &length);
                    }
                    if (!std::exchange(counted, true)) {
                        ++underWay;
                    }
                }
                // A thread whose C_OpenSession failed never entered the loop; it is counted here,
                // so that the wait below does not sit out its whole time limit.
                if (!counted) {
                    ++underWay;
                }
                lastAnswers[i] = rv;
            });
        }
        // C_Finalize meets the digests on their way.
        EXPECT_TRUE(testsupport::eventually([&] { return underWay.load() == lastAnswers.size(); },
                                            testsupport::kSafetyNet, std::chrono::milliseconds(1)));
        EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK);
        waiter.join();
        for (std::thread& digester : digesters) {
            digester.join();
        }
        EXPECT_EQ(waited.load(), CKR_CRYPTOKI_NOT_INITIALIZED);
        // A call that comes after C_Finalize finds the module not initialised; one already under
        // way may find its session gone instead, so both answers count as an orderly end.
        for (const CK_RV rv : lastAnswers) {
            EXPECT_TRUE(rv == CKR_CRYPTOKI_NOT_INITIALIZED || rv == CKR_SESSION_HANDLE_INVALID)
                << std::hex << rv;
        }
    }
    // The second round took both cards out; they go back in, so that TearDown starts from the same
    // state as in the other tests.
    tokenClient_.insert();
    otherClient_.insert();
}

// p11tool (GnuTLS) and OpenSSL's pkcs11 engine (libp11) take RSA, DSA and
// EC keys only. Each finds the token's GOST keys and reads their key type,
// which the module answers as CKK_GOSTR3410, and there it stops: p11tool
// lists the private key but leaves the public key out, the engine finds no
// key it can load. pkcs11-spy between them and the module shows the call.
TEST_F(KamvoModuleIntegration, GnuTlsAndTheOpensslEngineStopAtTheGostKeyType) {
    const char* spy = "/usr/lib/x86_64-linux-gnu/pkcs11-spy.so";
    const char* engine = "/usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so";
    if (!std::filesystem::exists(spy) || !std::filesystem::exists(engine)) {
        GTEST_SKIP() << "skip condition no-pkcs11-spy: pkcs11-spy or the OpenSSL pkcs11 engine is "
                        "not installed";
    }
    ASSERT_EQ(tool("--login --pin 12345678 --keypairgen --key-type GOSTR3410-2012-256:A "
                   "--label gost --id 01")
                  .exitCode,
              0);
    testsupport::TemporaryFolder folder;
    const std::string log = (folder / "spy.log").string();
    const std::string config = (folder / "openssl.cnf").string();
    // MODULE_PATH names the spy and not the module: the spy passes calls on to the library named
    // in PKCS11SPY. With init = 0 OpenSSL sets the engine up without initialising it while it
    // reads the configuration.
    testsupport::writeFile(
        folder / "openssl.cnf",
        testsupport::bytesOf(std::string("openssl_conf = init\n[init]\nengines = engines\n"
                                         "[engines]\npkcs11 = pkcs11\n[pkcs11]\n"
                                         "engine_id = pkcs11\ndynamic_path = ") +
                             engine + "\nMODULE_PATH = " + spy + "\ninit = 0\n"));
    testsupport::writeFile(folder / "data.txt", testsupport::bytesOf("data"));
    const std::string spied = "env " + testsupport::sanitizerPreloadForOutsideProgram() +
                              "PKCS11SPY='" + kModule + "' PKCS11SPY_OUTPUT='" + log + "' ";
    const struct {
        const char* name;
        std::string command;
        std::string shows;
    } peers[] = {
        {"p11tool", spied + "GNUTLS_PIN=12345678 p11tool --provider " + spy + " --list-all --login",
         "Type: Private key"},
        {"OpenSSL's pkcs11 engine",
         spied + "OPENSSL_CONF='" + config +
             "' openssl pkeyutl -engine pkcs11 -keyform engine -sign -inkey "
             "'pkcs11:object=gost;type=private?pin-value=12345678' -in '" +
             (folder / "data.txt").string() + "' -out '" + (folder / "signature").string() + "'",
         "PKCS11_get_private_key returned NULL"},
    };
    for (const auto& peer : peers) {
        SCOPED_TRACE(peer.name);
        // The log is read after each peer; removing it keeps the calls of the first from being
        // taken for those of the second.
        std::filesystem::remove(log);
        const auto result = testsupport::runCommand(peer.command + " 2>&1");
        EXPECT_TRUE(contains(result.output, peer.shows)) << result.output;
        // The last attribute each asks of the GOST key is its type, answered.
        const Bytes logged = testsupport::readFile(log);
        const std::string calls(logged.begin(), logged.end());
        // rfind takes the last reading of the key type in the log, which is where the peer stopped
        // asking.
        const size_t type = calls.rfind("CKA_KEY_TYPE          CKK_GOSTR3410");
        ASSERT_NE(type, std::string::npos) << calls;
        // Both searches start at that reading. They meet at the same place only if the next result
        // line is a success; an error there would push the first search on to a later line.
        EXPECT_EQ(calls.find("Returned:  0 CKR_OK", type), calls.find("Returned:", type));
    }
}

}  // namespace

}  // namespace kamvo_module_integration_test
