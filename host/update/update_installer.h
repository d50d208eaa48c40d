#pragma once

#include "common/bytes.h"

// Installs an update archive whose detached signature has been handed over.
class UpdateInstaller {
public:
    virtual ~UpdateInstaller() = default;
    // Throws when the update must not be installed (signature, archive,
    // version); touches nothing, so that a refused update stops nothing.
    virtual void verifyUpdate(const Bytes& archive, const Bytes& signature) = 0;
    // Throws on any failure; the host then goes on serving.
    virtual void installUpdate(const Bytes& archive, const Bytes& signature) = 0;
};
