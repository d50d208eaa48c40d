#pragma once

#include "signer/ui/prompt_flows.h"

class ICryptoProvider;

// What the PIN and password dialogs do with what the user typed: hand it to
// the provider. Each step is noted in the error log, and a refusal is logged
// and thrown back to the dialog, which shows it and stays open.

// The PIN of the current store.
SecretAccept setPinCallback(ICryptoProvider& provider);

// The current key's password.
SecretAccept setKeyPasswordCallback(ICryptoProvider& provider);
// The same from the first field of a change dialog.
ChangeAccept setCurrentKeyPasswordCallback(ICryptoProvider& provider);

// A new PIN for the current store. A store whose PIN is still the default
// (userPinIsDefault) is first opened with the current PIN typed.
ChangeAccept changePinCallback(ICryptoProvider& provider, bool userPinIsDefault);
