#pragma once

#include <string>
#include <string_view>

// Paths of files the library hands to a web page (a key-store file it chose)
// travel sealed: the page sees an opaque upper-case hexadecimal text and hands
// it back to name the file again, and it can neither read the path nor make a
// seal for a path of its own choosing.
//
// A seal is the hexadecimal text of
//   n (2 bytes, big-endian) | nonce (8) | ciphertext | tag (32)
// where n counts the bytes after it, the path is enciphered with GOST 28147-89
// in counter mode under a fresh random nonce, and the tag is HMAC-SHA-256 over
// n, nonce, ciphertext, then the site's length (2 bytes, big-endian) and the
// site: a seal opens only for the site it was given to. Both keys are random per installation and
// kept in the user's settings file under a key no page may write; a seal made under another
// installation's keys does not open.

// The seal of a path (UTF-8 bytes) for the site (siteOf) of an origin (the
// one a session was opened for); "" for an empty path. A path
// of more than 4095 bytes throws std::invalid_argument "path too big", a site
// of more than 65535 "site too big". Each call gives a different text.
std::string encryptPath(const std::string& path, std::string_view site);

// The path a seal was made from for the site. A text too short to hold a
// seal, a length that does not fit, a seal whose tag does not check or one
// given to another site, one with bytes after its body or one not written
// in upper-case hexadecimal throws InvalidParam.
std::string decryptPath(const std::string& sealed, std::string_view site);
