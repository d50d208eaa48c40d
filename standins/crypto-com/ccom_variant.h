#pragma once

// What sets one release of the library apart from another: each release is
// the same code linked with its own variant file.
namespace ccom_variant {

// The release's version text; its first line names the release.
const char* versionText();
// The release makes and reads GOST R 34.10-2001 keys.
bool acceptsGost2001();
// The release generates a PSE without a character callback, from its own
// entropy source.
bool gathersOwnEntropy();

}  // namespace ccom_variant
