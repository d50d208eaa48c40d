#include "host/dispatcher/update_installer.h"

#include "common/message_catalog.h"
#include "host/dispatcher/host_reply.h"

void NoUpdateInstaller::verifyUpdate(const Bytes&, const Bytes&) {
    throw BasicException(status::kHostOperationFailed, libraryMessages.text("QS-010005"));
}

void NoUpdateInstaller::installUpdate(const Bytes& archive, const Bytes& signature) {
    verifyUpdate(archive, signature);
}
