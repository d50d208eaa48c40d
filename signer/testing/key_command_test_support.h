/*
 * Stands in for a crypto provider so that a test can check which state-changing calls a command
 * made, and in what order. The recording overrides append one line of text each to a shared list
 * and leave the store and key untouched, while the two getters return those public fields, which a
 * test may edit beforehand.
 */
#pragma once

// For the tests of the key-store and key commands: a provider with one
// selected store and key that records the calls that change something.

#include <memory>
#include <string>
#include <vector>

#include "common/code_pages.h"
#include "signer/testing/crypto_command_test_support.h"

class RecordingProvider : public StubCryptoProvider {
public:
    RecordingProvider() {
        store.type = keystore_kind::kKeyStoreFile;
        store.id = "store.dat";
        store.shortName = "File";
        key.keyAlias = "first";
    }

    KeyStoreInfo store;
    KeyInfo key;
    std::vector<std::string> calls;

    KeyStoreInfo getKeyStoreInfo() override { return store; }
    KeyInfo getKeyInfo() override { return key; }
    void forgetKeyStore() override { calls.push_back("forget store"); }
    void clearCurrentKeyStoreCache() override { calls.push_back("clear cache"); }
    // The suffix depends on createNew: kind 1 with id a.dat gives "select 1 a.dat new" or "select
    // 1 a.dat".
    void selectKeyStore(int32_t kind, const std::string& id, bool createNew) override {
        calls.push_back("select " + std::to_string(kind) + " " + id + (createNew ? " new" : ""));
    }
    // Returns the same key whatever the alias, so an unknown alias does not fail here.
    KeyInfo setKey(const std::string& alias) override {
        calls.push_back("key " + alias);
        return key;
    }
    void forgetCurrentKey() override { calls.push_back("forget current key"); }
    void forgetKey() override { calls.push_back("forget key"); }
    void setPin(const std::u16string& pin) override { calls.push_back("pin " + narrow(pin)); }
    void changePin(const std::u16string& pin) override {
        calls.push_back("change pin " + narrow(pin));
    }
    void setKeyPassword(const std::u16string& password) override {
        calls.push_back("password " + narrow(password));
    }
    void changeKeyPassword(const std::u16string& password) override {
        calls.push_back("change password " + narrow(password));
    }
    void deleteKey() override { calls.push_back("delete"); }

    static std::string narrow(const std::u16string& text) { return utils::utf16ToUtf8(text); }
};
