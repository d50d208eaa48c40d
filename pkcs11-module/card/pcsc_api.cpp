#include "pkcs11-module/card/pcsc_api.h"

#include <atomic>

namespace kamvo {
namespace {

const PcscApi kSystemPcsc = {
    SCardEstablishContext, SCardReleaseContext, SCardCancel,    SCardListReaders,
    SCardFreeMemory,       SCardConnect,        SCardReconnect, SCardDisconnect,
    SCardBeginTransaction, SCardEndTransaction, SCardTransmit,  SCardGetStatusChange,
    SCardGetAttrib,
};

std::atomic<const PcscApi*> installed{&kSystemPcsc};

}  // namespace

const PcscApi& pcsc() {
    return *installed.load();
}

void setPcscApi(const PcscApi* api) {
    installed.store(api != nullptr ? api : &kSystemPcsc);
}

}  // namespace kamvo
