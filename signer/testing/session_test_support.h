#pragma once

// Test helpers of the session layer: crypto providers that only count what
// is done to them, so that resets and descriptions can be observed before a
// real provider exists.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "signer/commands/crypto_provider_access.h"

struct FakeProvider {
    std::atomic<int> resets{0};
    bool hasKeyStore = false;
    KeyStoreInfo keyStore;
    std::shared_ptr<FakeProvider> passwordSource;
};

// The session layer never looks inside a provider, so a fake can travel
// under the provider's pointer type.
class FakeProviderAccess : public CryptoProviderAccess {
public:
    std::shared_ptr<ICryptoProvider> create() override {
        return wrap(std::make_shared<FakeProvider>());
    }

    std::shared_ptr<ICryptoProvider> createMulticlient(
        const std::shared_ptr<ICryptoProvider>& source) override {
        auto made = std::make_shared<FakeProvider>();
        made->passwordSource = fake(source);
        return wrap(made);
    }

    // Providers made by another access (sessions of an earlier test of the
    // same process) are left alone.
    void reset(ICryptoProvider& provider) override {
        if (const auto made = fake(&provider)) {
            made->resets++;
        }
    }

    KeyStoreInfo currentKeyStore(ICryptoProvider& provider) override {
        const auto made = fake(&provider);
        if (!made || !made->hasKeyStore) {
            throw std::runtime_error("no key store selected");
        }
        return made->keyStore;
    }

    void describe(ICryptoProvider& provider, nlohmann::json& info,
                  const KeyStoreAudience&) override {
        if (const auto made = fake(&provider); made && made->hasKeyStore) {
            info["keystore"] = nlohmann::json::object();
        }
    }

    std::shared_ptr<FakeProvider> fake(const std::shared_ptr<ICryptoProvider>& provider) {
        return fake(provider.get());
    }

    std::shared_ptr<FakeProvider> fake(ICryptoProvider* provider) {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto found = made_.find(provider);
        return found == made_.end() ? nullptr : found->second;
    }

private:
    std::shared_ptr<ICryptoProvider> wrap(const std::shared_ptr<FakeProvider>& made) {
        auto* handle = reinterpret_cast<ICryptoProvider*>(made.get());
        std::lock_guard<std::mutex> guard(mutex_);
        made_[handle] = made;
        return std::shared_ptr<ICryptoProvider>(made, handle);
    }

    std::mutex mutex_;
    std::map<ICryptoProvider*, std::shared_ptr<FakeProvider>> made_;
};
