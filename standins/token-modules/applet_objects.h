#pragma once

// How PKCS#11 objects and attributes sit on the object applet. A standard
// attribute is kept under its type number as four little-endian bytes; the
// class is the applet's object type, the key parameters live in the applet's
// own tag, and a public key's value is kept as the applet uses it (X then Y,
// big-endian) while PKCS#11 sees each half little-endian. Attributes the
// applet does not hold get the defaults a module reports for the class.

#include <p11-kit/pkcs11.h>

#include <map>
#include <optional>

#include "common/bytes.h"
#include "standins/token-modules/applet_link.h"

namespace vendor {

using AttributeMap = std::map<CK_ATTRIBUTE_TYPE, Bytes>;

Bytes tagOf(CK_ATTRIBUTE_TYPE type);
Bytes ulongBytes(CK_ULONG value);
Bytes boolBytes(bool value);
bool isTrue(const Bytes& value);

// CK_OBJECT_CLASS of an applet type and back; nothing for unknown ones.
std::optional<CK_OBJECT_CLASS> classOfType(uint8_t type);
std::optional<uint8_t> typeOfClass(CK_OBJECT_CLASS objectClass);

// The value as PKCS#11 shows it; nothing when the object has no such
// attribute. CKR_ATTRIBUTE_SENSITIVE as ModuleError for a private value.
std::optional<Bytes> readCardAttribute(AppletLink& link, uint8_t number, uint8_t type,
                                       CK_ATTRIBUTE_TYPE attribute);
// Stores one attribute; the class, the token flag and the key type stay as
// the applet has them.
void writeCardAttribute(AppletLink& link, uint8_t number, uint8_t type, CK_ATTRIBUTE_TYPE attribute,
                        const Bytes& value);

// Session objects keep their attributes in the module; the same defaults.
std::optional<Bytes> sessionAttribute(const AttributeMap& attributes, CK_ATTRIBUTE_TYPE type);

}  // namespace vendor
