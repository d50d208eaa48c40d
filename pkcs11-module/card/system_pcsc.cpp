/*
 * Holds the one constant table that points straight at pcsc-lite's functions.
 */
#include "pkcs11-module/card/pcsc_api.h"

namespace kamvo {
namespace {

// Filled by position, so the order must follow the members of PcscApi; SCardReleaseContext and
// SCardCancel share a type, and swapping them would still compile.
const PcscApi kSystemPcsc = {
    SCardEstablishContext, SCardReleaseContext, SCardCancel,    SCardListReaders,
    SCardFreeMemory,       SCardConnect,        SCardReconnect, SCardDisconnect,
    SCardBeginTransaction, SCardEndTransaction, SCardTransmit,  SCardGetStatusChange,
    SCardGetAttrib,
};

}  // namespace

const PcscApi& systemPcsc() {
    return kSystemPcsc;
}

}  // namespace kamvo
