#pragma once

// What the CSPs and Crypto-COM lend to the key stores below them, which may
// not call up to them: their digest and verification engines, the Crypto-COM
// engine and its key-folder store. Registered once at the library's start-up
// (registerDeviceFamilies).

void registerCspFamily();
