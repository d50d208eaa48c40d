#pragma once

#include "common/bytes.h"

// Installs an update archive whose detached signature has been handed over.
class UpdateInstaller {
public:
    virtual ~UpdateInstaller() = default;
    // Throws on any failure; the host then goes on serving.
    virtual void installUpdate(const Bytes& archive, const Bytes& signature) = 0;
};

// The installer of a host that cannot install updates: every attempt fails
// with status 207 and the text of "QS-010005", and the host goes on serving.
class NoUpdateInstaller : public UpdateInstaller {
public:
    void installUpdate(const Bytes& archive, const Bytes& signature) override;
};
