// Texts of the format and primitive layers: CMS and PKCS#9, X.509, ASN.1,
// the GOST primitives, CryptoAPI, and zip archives.

#include "common/message_catalog.h"

MessageCatalog pkcsMessages({}, {});
MessageCatalog x509Messages({}, {});
MessageCatalog asn1Messages({}, {});
MessageCatalog icryptoMessages({}, {});
MessageCatalog capiMessages({}, {});

MessageCatalog zipMessages(
    {
        {"Z-0001", "Ошибка распаковки ZIP"},
        {"Z-0002", "Ошибка упаковки ZIP"},
    },
    {
        {"Z-0001", "Archive unpacking error"},
        {"Z-0002", "Archive packing error"},
    });
