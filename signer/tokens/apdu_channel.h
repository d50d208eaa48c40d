#pragma once

// Whatever runs card commands for the file layer: a token over its reader.

#include "signer/tokens/apdu_command.h"
#include "signer/tokens/apdu_response.h"

namespace apdu {

class Channel {
public:
    virtual ~Channel() = default;
    virtual Response executeCommand(const Command& command, bool noCheck) = 0;
};

}  // namespace apdu
