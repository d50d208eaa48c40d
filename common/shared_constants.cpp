#include "common/shared_constants.h"

const Bytes keyFolderId{0xD0, 0x01};
