#pragma once

// Runs the file layer's commands straight over a PC/SC connection, without a
// token around it.

#include "signer/tokens/apdu_channel.h"
#include "signer/tokens/scard_provider.h"

class ProviderChannel : public apdu::Channel {
public:
    explicit ProviderChannel(SCardProvider& provider) : provider_(provider) {}
    apdu::Response executeCommand(const apdu::Command& command, bool noCheck) override {
        return provider_.executeCommand(command, noCheck);
    }

private:
    SCardProvider& provider_;
};
