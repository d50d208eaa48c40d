#pragma once

#include "common/message_catalog.h"

// The texts of the panel's HTTP client and its callers: "HTTP-" codes in
// Russian and English. Switched with the panel's other catalogues.
extern MessageCatalog httpMessages;
