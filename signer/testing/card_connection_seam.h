#pragma once

// For tests: card connections from somewhere other than PC/SC (the in-process
// card simulators).

#include "signer/tokens/card_connection.h"

// Installs a factory for the whole process and returns the one it replaces;
// an empty factory brings back PC/SC.
CardConnectionFactory setCardConnectionFactory(CardConnectionFactory factory);
