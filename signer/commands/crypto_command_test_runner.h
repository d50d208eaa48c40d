#pragma once

// Runs one crypto command against a test provider, as a session would, and
// hands back what it stored.

#include <memory>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/settings_store.h"
#include "signer/commands/crypto_provider_command.h"
#include "signer/provider/crypto_provider.h"

struct CryptoCommandOutcome {
    nlohmann::json result;
    BasicException error;
    int code() const { return error.code(); }
};

inline CryptoCommandOutcome runCryptoCommand(uint32_t id, nlohmann::json params,
                                             std::shared_ptr<ICryptoProvider> provider,
                                             bool isUMarv = false) {
    CryptoProviderCommand command(
        id, std::move(params), std::move(provider),
        SettingsStore("/nonexistent/.quoltsigner", "root", "host", nullptr), isUMarv);
    command.execute();
    EXPECT_TRUE(command.isDone());
    return {command.result(), command.error()};
}
