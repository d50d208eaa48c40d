#include "host/dispatcher/update_installer.h"

#include "common/message_catalog.h"
#include "host/dispatcher/host_reply.h"

void NoUpdateInstaller::installUpdate(const Bytes&, const Bytes&) {
    throw BasicException(status::kHostOperationFailed, libraryMessages.text("QS-010005"));
}
