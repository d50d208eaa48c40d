#include "pkcs11-module/mechanisms/mechanism_table.h"

#include <algorithm>

#include "pkcs11-module/kamvo_pkcs11.h"

namespace kamvo {
namespace {

// Type, minimum and maximum key size, flags. Five types are listed twice
// with the same values; the lookups take the first row.
constexpr MechanismEntry kMechanisms[] = {
    {0x3B0, 168, 512, 0x8000},
    {0x131, 168, 168, 0x8000},
    {0x1080, 128, 256, 0x8000},
    {0x1220, 256, 256, 0x8000},
    {0xA3A00014, 256, 256, 0x8000},
    {0xD4321019, 256, 256, 0x8000},
    {0xA3A00011, 256, 256, 0x300},
    {0xA3A00012, 256, 256, 0x300},
    {0x1223, 256, 256, 0x2800},
    {0x1224, 256, 256, 0x60000},
    {0xA3A00071, 256, 256, 0x60000},
    {0xA3A00031, 256, 256, 0x100},
    {0xA3A00032, 256, 256, 0x100},
    {0xA3A00041, 256, 256, 0x200},
    {0xA3A00042, 256, 256, 0x200},
    {0xD4321020, 256, 256, 0x300},
    {0xD4321021, 256, 256, 0x300},
    {0xD4321022, 256, 256, 0x300},
    {0xD4321023, 256, 256, 0x300},
    {0xD4321024, 256, 256, 0x2800},
    {0xA3A00021, 256, 256, 0x300},
    {0xA3A00033, 256, 256, 0x100},
    {0xA3A00034, 256, 256, 0x100},
    {0xA3A00035, 256, 256, 0x100},
    {0xA3A00036, 256, 256, 0x100},
    {0xA3A00037, 256, 256, 0x100},
    {0xA3A00043, 256, 256, 0x200},
    {0xA3A00044, 256, 256, 0x200},
    {0xA3A00045, 256, 256, 0x200},
    {0xA3A00046, 256, 256, 0x200},
    {0xA3A00047, 256, 256, 0x200},
    {0xD432101B, 256, 256, 0x300},
    {0xD432101C, 256, 256, 0x300},
    {0xD432101D, 256, 256, 0x300},
    {0xD432101E, 256, 256, 0x300},
    {0xD432101F, 256, 256, 0x2800},
    {0xA3A00022, 256, 256, 0x300},
    {0xA3A00038, 256, 256, 0x100},
    {0xA3A00039, 256, 256, 0x100},
    {0xA3A0003A, 256, 256, 0x100},
    {0xA3A0003B, 256, 256, 0x100},
    {0xA3A0003C, 256, 256, 0x100},
    {0xA3A00048, 256, 256, 0x200},
    {0xA3A00049, 256, 256, 0x200},
    {0xA3A0004A, 256, 256, 0x200},
    {0xA3A0004B, 256, 256, 0x200},
    {0xA3A0004C, 256, 256, 0x200},
    {0x1081, 256, 256, 0x300},
    {0x1082, 256, 256, 0x300},
    {0x1086, 256, 256, 0x300},
    {0x2105, 256, 256, 0x300},
    {0x2104, 256, 256, 0x300},
    {0x132, 192, 192, 0x300},
    {0x133, 192, 192, 0x300},
    {0x1210, 0, 0, 0x400},
    {0xD4321012, 0, 0, 0x400},
    {0xD4321013, 0, 0, 0x400},
    {0x200, 0, 0, 0x400},
    {0x210, 0, 0, 0x400},
    {0x220, 0, 0, 0x400},
    {0x255, 0, 0, 0x400},
    {0x250, 0, 0, 0x400},
    {0x260, 0, 0, 0x400},
    {0x270, 0, 0, 0x400},
    {0x1211, 0, 0, 0x2800},
    {0xD4321014, 0, 0, 0x2800},
    {0xD4321015, 0, 0, 0x2800},
    {0x201, 0, 0, 0x2800},
    {0x211, 0, 0, 0x2800},
    {0x221, 0, 0, 0x2800},
    {0x256, 0, 0, 0x2800},
    {0x251, 0, 0, 0x2800},
    {0x261, 0, 0, 0x2800},
    {0x271, 0, 0, 0x2800},
    {0x1041, 192, 521, 0x2000},
    {0x1042, 192, 521, 0x2000},
    {0x1043, 192, 521, 0x2000},
    {0x1044, 192, 521, 0x2000},
    {0x1045, 192, 521, 0x2000},
    {0x1046, 192, 521, 0x2000},
    {0x1200, 256, 256, 0x10001},
    {0x1201, 256, 256, 0x2801},
    {0x1202, 256, 256, 0x2801},
    {0x1200, 256, 256, 0x10001},
    {0x1201, 256, 256, 0x2801},
    {CKM_KAMVO_CHECKED_GOSTR3410_256_2, 256, 256, 0x801},
    {CKM_KAMVO_CHECKED_GOSTR3410_256, 256, 256, 0x801},
    {0x1202, 256, 256, 0x2801},
    {0xD4321005, 512, 512, 0x10001},
    {0xD4321006, 512, 512, 0x2801},
    {CKM_KAMVO_CHECKED_GOSTR3410_512_2, 512, 512, 0x801},
    {CKM_KAMVO_CHECKED_GOSTR3410_512, 512, 512, 0x801},
    {0xD4321008, 256, 256, 0x2801},
    {0xD4321009, 512, 512, 0x2801},
    {0xD4321008, 256, 256, 0x2801},
    {0xD4321009, 512, 512, 0x2801},
    {0xD432100A, 192, 521, 0x80000},
    {0xD4321007, 0, 0, 0x80000},
    {0xA3A00051, 256, 512, 0x80000},
    {0xA3A00052, 256, 512, 0x80000},
    {0xD4321039, 256, 512, 0x80000},
    {0x1, 512, 2048, 0x2000},
    {0x6, 512, 2048, 0x2000},
    {0x40, 512, 2048, 0x2000},
    {0x41, 512, 2048, 0x2000},
    {0x42, 512, 2048, 0x2000},
    {kMechanismTerminator, 0, 0, 0},
};

}  // namespace

const MechanismEntry* mechanismTable() {
    return kMechanisms;
}

uint32_t countMechanisms() {
    uint32_t count = 0;
    while (kMechanisms[count].type != kMechanismTerminator) {
        ++count;
    }
    return count;
}

const std::vector<CK_MECHANISM_TYPE>& listedMechanisms() {
    static const std::vector<CK_MECHANISM_TYPE> listed = [] {
        std::vector<CK_MECHANISM_TYPE> types;
        for (const MechanismEntry* row = kMechanisms; row->type != kMechanismTerminator; ++row) {
            if (std::find(types.begin(), types.end(), row->type) == types.end()) {
                types.push_back(row->type);
            }
        }
        return types;
    }();
    return listed;
}

const MechanismEntry* findMechanism(CK_MECHANISM_TYPE type) {
    for (const MechanismEntry* row = kMechanisms; row->type != kMechanismTerminator; ++row) {
        if (row->type == type) {
            return row;
        }
    }
    return nullptr;
}

}  // namespace kamvo
