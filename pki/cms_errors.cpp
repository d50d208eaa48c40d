#include "pki/cms_errors.h"

#include "common/message_catalog.h"

ParseCmsContainerError::ParseCmsContainerError(const char* detailCode)
    : detailCode_(detailCode),
      message_(pkcsMessages.formatText("PKCS-000002", pkcsMessages.textString(detailCode))) {}
