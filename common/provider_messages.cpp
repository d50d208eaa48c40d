// Texts of the crypto provider and everything below it.

#include "common/message_catalog.h"

MessageCatalog providerMessages({}, {});
