#include "host/dispatcher/signer_binding.h"

#include "common/host_settings.h"
#include "common/message_catalog.h"
#include "host/dispatcher/host_reply.h"
#include "host/update/host_restart.h"

namespace {
constexpr const char* kSignerLibraryName = "QUOLTSigner";
}

void reloadHostLanguage() {
    const int language = getUiLanguage();
    for (MessageCatalog* catalog : {&baseMessages, &zipMessages, &asn1Messages, &x509Messages,
                                    &pkcsMessages, &libraryMessages}) {
        catalog->setLanguage(language);
    }
}

LibraryFileBinding::LibraryFileBinding(std::string hostFolder)
    : hostFolder_(std::move(hostFolder)) {}

std::shared_ptr<DynamicLibrary> LibraryFileBinding::signerLibrary() {
    // Two first requests at once must not both load the library.
    std::lock_guard lock(loadMutex_);
    if (library_) {
        return library_;
    }
    reloadHostLanguage();
    if (hostFolder_.empty()) {
        hostFolder_ = getHostFolder();
    }
    const std::string path = hostFolder_ + "/" + DynamicLibrary::fileName(kSignerLibraryName);
    try {
        library_ = std::make_shared<DynamicLibrary>(path);
    } catch (const LoadLibraryError&) {
        throw BasicException(status::kLibraryNotLoadable, libraryMessages.text("QS-010012"));
    }
    // What an update moved aside goes once the processes that held it have
    // ended.
    removeLeftoverOldFilesInBackground(hostFolder_);
    loaded_.store(true);
    return library_;
}

void LibraryFileBinding::transmit(TransmitRequest& request, TransmitResponse& response) {
    const std::shared_ptr<DynamicLibrary> library = signerLibrary();
    // Looked up on every call: the address is only as good as the library.
    auto function = reinterpret_cast<TransmitFunction>(library->getFunction(kTransmitSymbol));
    if (static_cast<uint16_t>(function(&request, &response)) != 0) {
        throw BasicException(status::kTransmitFailed, libraryMessages.text("QS-006002"));
    }
}
