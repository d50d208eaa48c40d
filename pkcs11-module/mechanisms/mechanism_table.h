#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <vector>

// The one constant table of the mechanisms the module offers, with key-size
// ranges and flags, the same for every slot. It ends with a terminator row
// that is not a mechanism.
namespace kamvo {

struct MechanismEntry {
    CK_MECHANISM_TYPE type;
    CK_ULONG minKeySize;
    CK_ULONG maxKeySize;
    CK_FLAGS flags;
};

inline constexpr CK_MECHANISM_TYPE kMechanismTerminator = 0xFFFFFFFF;

// The table including its terminator row.
const MechanismEntry* mechanismTable();
// The rows before the terminator.
uint32_t countMechanisms();

// The types a caller is shown: each once, in the order of their first row
// (the table repeats some rows, which a list must not).
const std::vector<CK_MECHANISM_TYPE>& listedMechanisms();

// The first row of this type, or null (also for the terminator's type).
const MechanismEntry* findMechanism(CK_MECHANISM_TYPE type);

}  // namespace kamvo
