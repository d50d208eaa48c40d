#pragma once

// Signing by a certificate the page sends instead of a selected key: the
// CryptoAPI container that holds the certificate signs, in a provider of its
// own, apart from the session's selection.

#include <cstddef>
#include <vector>

#include "common/bytes.h"
#include "signer/provider/data_for_sign.h"
#include "signer/records/key_descriptions.h"

// One detached CMS per item, over the item's data, with the signer's
// certificate, signing time and signing-certificate attribute.
// CertificateNotFound when no container holds the certificate.
std::vector<Bytes> cmsSignByCertificate(const Bytes& certificate,
                                        const std::vector<DataForSign>& items);

// The store that holds the certificate, from the process-wide cache, which
// is rebuilt once when the certificate is not in it.
KeyStoreInfo findKeyStoreByCertificate(const Bytes& certificate);

// Walks every CryptoAPI container of the machine and notes which one holds
// each user certificate.
void rebuildCertificateCache();
// How many times this process has rebuilt the cache.
size_t certificateCacheRebuilds();

// The items as this signing always makes them: only the data and the RSA
// hash are the page's, and an RSA key signs with SHA-256 unless the page
// names another hash.
std::vector<DataForSign> makeDefaultSignItems(const std::vector<DataForSign>& items);
