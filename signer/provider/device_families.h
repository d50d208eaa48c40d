#pragma once

// The device families (the APDU tokens, the PKCS#11 modules, the CSPs and
// Crypto-COM) sit above the key stores, and the PKCS#11 modules above the
// APDU tokens; where a lower layer needs what an upper one makes, the upper
// one registers its maker here. Called by transmit before any command, and
// by the test programs' main; only the first call registers.

void registerDeviceFamilies();
