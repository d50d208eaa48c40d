#pragma once

// X.501 Names compared as OpenSSL compares them (X509_NAME_cmp): writers
// re-encode a name they copy, most often its string types (a CSP writes a
// UTF8String where the certificate holds a PrintableString), so equal names
// need not be equal DER.

#include <optional>

#include "common/bytes.h"

namespace x509name {

// The canonical form of a DER Name: each RDN in order as a SET of its
// attributes, each text value made UTF-8 (from PrintableString, IA5String,
// VisibleString, T61String as one byte a character, BMPString, UniversalString,
// UTF8String), stripped of white space at both ends, inner runs of white space
// made one space, ASCII letters made small, and written as a UTF8String;
// values of other types stay as written. The RDNs follow one another without
// an outer SEQUENCE, so an empty Name has an empty form. nullopt when the
// bytes are no Name or a text value cannot be read in its type.
std::optional<Bytes> canonicalForm(const Bytes& name);

// True when both names have the same canonical form, or, for names that have
// none, the same DER.
bool sameName(const Bytes& left, const Bytes& right);

// True for a Name without RDNs (30 00), as writers put in a signer
// identifier that names no issuer.
bool isEmptyName(const Bytes& name);

}  // namespace x509name
