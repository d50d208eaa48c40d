#pragma once

// SoftHSM2 as the standard PKCS#11 module of tests and benchmarks: one
// configuration and token folder per process (the module reads its
// configuration once, when the process first initialises it), with a token
// for each label a program asks for, made before the module is first
// loaded. The first label's token is served in slot 0, where the Kamvo
// digest engine hashes. Header-only.

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace testsupport {

class SoftHsm {
public:
    // The module as Pkcs11::instance names it.
    static constexpr const char* kModuleName = "/usr/lib/softhsm/softhsm2";
    static constexpr const char* kModuleFile = "/usr/lib/softhsm/libsofthsm2.so";
    static constexpr const char* kUserPin = "123456";
    static constexpr const char* kSoPin = "87654321";

    // Null when SoftHSM2 is missing or a token cannot be made. The labels are
    // those of the first call; later calls get the same tokens.
    static SoftHsm* instance(const std::vector<std::string>& labels) {
        static const std::unique_ptr<SoftHsm> hsm =
            std::filesystem::exists(kModuleFile) ? std::unique_ptr<SoftHsm>(new SoftHsm(labels))
                                                 : nullptr;
        return hsm != nullptr && hsm->ready_ ? hsm.get() : nullptr;
    }

    const std::string& folder() const { return folder_.path(); }

    // Initialises the token with the label again: no objects, the PINs of
    // a new token, the same serial.
    bool reset(const std::string& label) const {
        return runCommand("softhsm2-util --init-token --token " + label + " --label " + label +
                          " --pin " + kUserPin + " --so-pin " + kSoPin + " >/dev/null 2>&1")
                   .exitCode == 0;
    }

    // pkcs11-tool on the token with the label, logged in as user; its exit
    // code and output.
    CommandResult tool(const std::string& label, const std::string& arguments) const {
        return runCommand(std::string("pkcs11-tool --module ") + kModuleFile + " --token-label " +
                          label + " --login --pin " + kUserPin + " " + arguments + " 2>&1");
    }

private:
    explicit SoftHsm(const std::vector<std::string>& labels)
        : config_("SOFTHSM2_CONF", (folder_ / "softhsm2.conf").string()) {
        const auto tokens = folder_ / "tokens";
        std::filesystem::create_directories(tokens);
        writeFile(folder_ / "softhsm2.conf",
                  bytesOf("directories.tokendir = " + tokens.string() +
                          "\nobjectstore.backend = file\nlog.level = ERROR\n"));
        for (const auto& label : labels) {
            const auto init =
                runCommand("softhsm2-util --init-token --free --label " + label + " --pin " +
                           kUserPin + " --so-pin " + kSoPin + " >/dev/null 2>&1");
            if (init.exitCode != 0) {
                return;
            }
            if (label == labels.front() && !serveInSlotZero(tokens)) {
                return;
            }
        }
        ready_ = true;
    }

    // SoftHSM numbers a token's slot by the low 31 bits of its serial, the
    // last 16 hexadecimal digits of the token folder's name: the serial the
    // token keeps is rewritten so that they are 0. Called while the folder
    // holds the one token.
    static bool serveInSlotZero(const std::filesystem::path& tokens) {
        for (const auto& entry : std::filesystem::directory_iterator(tokens)) {
            std::string serial = entry.path().filename().string();
            serial.erase(std::remove(serial.begin(), serial.end(), '-'), serial.end());
            if (serial.size() < 16) {
                return false;
            }
            serial = serial.substr(serial.size() - 16);
            const auto objectFile = entry.path() / "token.object";
            Bytes object = readFile(objectFile);
            const auto found =
                std::search(object.begin(), object.end(), serial.begin(), serial.end());
            if (found == object.end()) {
                return false;
            }
            const std::string slotZero = serial.substr(0, 8) + "80000000";
            std::copy(slotZero.begin(), slotZero.end(), found);
            writeFile(objectFile, object);
        }
        return true;
    }

    TemporaryFolder folder_;
    ScopedEnvironment config_;
    bool ready_ = false;
};

}  // namespace testsupport
