#pragma once

#include <vector>

#include "common/message_catalog.h"

// The control panel's own catalogue: "QSCP-" codes in Russian and English.
extern MessageCatalog panelCatalog;

// Every catalogue the panel shows texts from: its own and the library's
// families it shares (one object each, the very catalogues the library uses).
const std::vector<MessageCatalog*>& panelCatalogs();

// Sets the language of every catalogue the panel shows texts from. An index
// without a table answers in Russian.
void setPanelCatalogLanguage(int language);

// The panel catalogue's text of code with every "%1" replaced by the
// product's name.
std::string panelText(const char* code);
