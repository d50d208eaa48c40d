#pragma once

#include <memory>

#include "pkcs11-module/core/cipher_mode.h"
#include "pkcs11-module/core/mac_context.h"
#include "pkcs11-module/core/status.h"

// The block cipher modes of the core, one family over the BlockCipher
// interface (block_cipher.h): ECB, CBC, CFB, OFB and CTR for every cipher,
// and the MAC of GOST R 34.13-2015 (padding procedure 3) for Magma and
// Kuznyechik. GOST 28147-89 adds the members whose step is its own: its
// gamma (the counter advanced by its two constants, not SP 800-38A's
// increment), CFB with the key meshing of RFC 4357, and its MAC over the
// 16-round reduced cipher.
//
// Every mode carries its register, counter and gamma position from call to
// call, so a message may be processed in pieces. Each is made from
// ModeParams alone; what a mode refuses follows its cipher's ModeRules.
// kCoreNoMemory when memory runs out.
namespace kamvo {

// ECB: lengths that are not whole blocks answer kCoreBadDataLength.
Result<std::unique_ptr<CipherMode>> makeEcb(const ModeParams& params);
// CBC, CFB and OFB take an IV of at least a block (GOST R 34.13: CBC and OFB
// a multiple of it, the register as long as the IV); kCoreBadHandle else.
// CFB's segment other than the block or 8 bytes answers kCoreBadArgument.
Result<std::unique_ptr<CipherMode>> makeCbc(const ModeParams& params);
Result<std::unique_ptr<CipherMode>> makeCfb(const ModeParams& params);
Result<std::unique_ptr<CipherMode>> makeOfb(const ModeParams& params);
// CTR: the IV is the first counter block (GOST R 34.13: half a block, the
// counter starting as IV || 0), incremented as a big-endian number.
Result<std::unique_ptr<CipherMode>> makeCtr(const ModeParams& params);
// The MAC of GOST R 34.13-2015: 8 bytes for Kuznyechik, 4 for Magma, one
// message per object.
Result<std::unique_ptr<MacContext>> makeCmac(const ModeParams& params);

// GOST 28147-89's own members; an IV is 8 bytes, and a missing S-box set,
// key or IV answers kCoreBadHandle.
Result<std::unique_ptr<CipherMode>> makeGost28147Gamma(const ModeParams& params);
Result<std::unique_ptr<CipherMode>> makeGost28147Cfb(const ModeParams& params);
// The 4-byte MAC: a message of whole blocks gets no padding block, the
// empty message gives zeros, and after final the next message starts (a
// meshed key stays).
Result<std::unique_ptr<MacContext>> makeGost28147Mac(const ModeParams& params);

}  // namespace kamvo
