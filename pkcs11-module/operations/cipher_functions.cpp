// C_Encrypt* and C_Decrypt*: symmetric ciphers in the crypto core with the
// session's secret keys. Three kinds of vendor mechanisms shape the data
// flow: encrypt-only ones whose IV the module makes and hands back, their
// decrypt-only partners, and encrypt-then-MAC ones that append a MAC made
// under a key derived from the cipher key. Nothing is padded.

#include <cstring>
#include <limits>
#include <optional>
#include <span>

#include "pkcs11-module/core/cipher_service.h"
#include "pkcs11-module/core/mac_service.h"
#include "pkcs11-module/core/status_table.h"
#include "pkcs11-module/mechanisms/mechanism_handling.h"
#include "pkcs11-module/objects/operation_contexts.h"
#include "pkcs11-module/sessions/session_entry.h"

using namespace kamvo;

namespace {

// The longest data whose output length, with a MAC appended, a CK_ULONG
// still holds.
constexpr CK_ULONG kMaxDataLength = std::numeric_limits<CK_ULONG>::max() - 64;

// Null when nothing is active in this direction. Encryption and decryption are looked up
// separately, so a session can have one of each.
CipherOperation* cipherIn(Session* session, Direction direction) {
    return session->operations().find<CipherOperation>(direction);
}

// produced is zeroed before the cipher runs, so callers can report it as the output length even
// when the step fails.
Status runCipher(CipherOperation* operation, Direction direction, std::span<const uint8_t> input,
                 uint8_t* output, size_t* produced) {
    *produced = 0;
    return direction == Direction::Encrypt ? operation->cipher->encrypt(input, output, produced)
                                           : operation->cipher->decrypt(input, output, produced);
}

// MACs are compared without an early exit, so the time taken tells nothing
// of where they differ.
bool sameMac(const uint8_t* a, const uint8_t* b, uint32_t length) {
    uint8_t difference = 0;
    for (uint32_t i = 0; i < length; ++i) {
        // Each differing bit is kept by the OR: 0x0F against 0x0E leaves 0x01, and later equal
        // bytes cannot clear it.
        difference = static_cast<uint8_t>(difference | (a[i] ^ b[i]));
    }
    return difference == 0;
}

// The MAC of the operation over data, into mac (the operation's MAC length).
Status computeMac(CipherOperation* operation, std::span<const uint8_t> data, uint8_t* mac) {
    // startOperation has already fed the additional data, so the MAC covers that data first and
    // the ciphertext after it. The call finishes the MAC, so it can run once per operation.
    Status status = operation->mac->update(data, nullptr);
    uint32_t macLength = operation->macLength;
    if (status == kStatusOk) {
        status = operation->mac->final(mac, &macLength);
    }
    if (status != kStatusOk) {
        return status;
    }
    // Callers reserve and compare exactly operation->macLength bytes, so a MAC of any other length
    // counts as a failure.
    return macLength == operation->macLength ? kStatusOk : kModuleMissing;
}

// The answer of a call that only asks for the size, has too little room or
// no input; none when the data step may run. The operation is kept.
std::optional<Status> sizeAnswer(const uint8_t* input, const uint8_t* output,
                                 CK_ULONG_PTR outputLength, CK_ULONG needed) {
    // The size question comes before the check of input, so a caller may ask with both pointers
    // null.
    if (output == nullptr) {
        *outputLength = needed;
        return kStatusOk;
    }
    // The needed size is written back with the error, so the caller can enlarge the buffer and
    // repeat the call on the same operation.
    if (*outputLength < needed) {
        *outputLength = needed;
        return kCkr<CKR_BUFFER_TOO_SMALL>;
    }
    if (input == nullptr) {
        return kCkr<CKR_ARGUMENTS_BAD>;
    }
    return std::nullopt;
}

// Fills the operation's IV (and, with a MAC, feeds the additional data)
// from the mechanism parameter, then binds the cipher.
Status startOperation(Session* session, Slot* slot, CipherOperation* operation,
                      const CK_MECHANISM* mechanism, Direction direction) {
    const CK_MECHANISM_TYPE type = mechanism->mechanism;
    // Only encryption draws an IV. A decrypting partner takes the IV from its parameter like an
    // ordinary mechanism.
    const bool makesIv = direction == Direction::Encrypt && mechanismGeneratesIv(type);
    // Writes random bytes straight into the caller's mechanism parameter, which is how the caller
    // learns the IV it must pass on for decryption. A zero length draws nothing and succeeds.
    auto drawIv = [&](void* into, CK_ULONG length) -> Status {
        if (slot == nullptr || slot->token() == nullptr) {
            return kCkr<CKR_TOKEN_NOT_PRESENT>;
        }
        if (length == 0) {
            return kStatusOk;
        }
        const Status rv = generateRandomFromCard(session, Generator::Iv, slot->token(), length,
                                                 static_cast<uint8_t*>(into));
        return rv;
    };
    if (mechanismHasMac(type)) {
        // The parameter is read as a CK_GCM_PARAMS below, so its length must be exactly that
        // structure's size before the cast.
        if (mechanism->pParameter == nullptr ||
            mechanism->ulParameterLen != sizeof(CK_GCM_PARAMS)) {
            return kCkr<CKR_MECHANISM_PARAM_INVALID>;
        }
        const auto* parameters = static_cast<const CK_GCM_PARAMS*>(mechanism->pParameter);
        if (makesIv) {
            if (slot == nullptr || slot->token() == nullptr) {
                return kCkr<CKR_TOKEN_NOT_PRESENT>;
            }
            // A null IV pointer is accepted only with length 0; with any other length drawIv would
            // have nowhere to write.
            if (parameters->iv_ptr == nullptr && parameters->iv_len != 0) {
                return kCkr<CKR_MECHANISM_PARAM_INVALID>;
            }
            if (const Status rv = drawIv(parameters->iv_ptr, parameters->iv_len); rv != kStatusOk) {
                return rv;
            }
        }
        // The IV must be in place by now, since drawIv filled the same memory that is read here.
        Status rv = cipherOperationStart(operation, parameters->iv_ptr, parameters->iv_len);
        // Additional data goes into the MAC only, never into the cipher, and must be fed before
        // any ciphertext. A null pointer means there is none.
        if (rv == kStatusOk && parameters->aad_ptr != nullptr) {
            rv = operation->mac->update(std::span(parameters->aad_ptr, parameters->aad_len),
                                        nullptr);
        }
        return rv;
    }
    if (makesIv) {
        if (slot == nullptr || slot->token() == nullptr) {
            return kCkr<CKR_TOKEN_NOT_PRESENT>;
        }
        if (mechanism->pParameter == nullptr) {
            return kCkr<CKR_MECHANISM_PARAM_INVALID>;
        }
        // Without a MAC the parameter is the IV itself, not a structure holding a pointer to it,
        // so the random bytes overwrite the whole parameter.
        if (const Status rv = drawIv(mechanism->pParameter, mechanism->ulParameterLen);
            rv != kStatusOk) {
            return rv;
        }
    }
    return cipherOperationStart(operation, static_cast<const uint8_t*>(mechanism->pParameter),
                                mechanism->ulParameterLen);
}

// Shared by both Init functions. The mechanism is checked first, then the slot, then that no
// operation is active, then the key; only after that is an operation put into the session, given
// its key and started with its IV.
CK_RV cipherInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey,
                 Direction direction) {
    return withSession(hSession, [&]() -> Status {
        if (pMechanism == nullptr) {
            return kCkr<CKR_ARGUMENTS_BAD>;
        }
        const bool encrypt = direction == Direction::Encrypt;
        // Support is asked for the direction in use, so a decrypt-only mechanism is refused for
        // encryption with the same code as an unknown one.
        if (mechanismSupports(pMechanism->mechanism, encrypt ? CKF_ENCRYPT : CKF_DECRYPT) !=
            kStatusOk) {
            return kCkr<CKR_MECHANISM_INVALID>;
        }
        CK_SLOT_ID slotId = 0;
        // Encryption reports a slot that is gone as CKR_SLOT_ID_INVALID before inSlot is entered;
        // decryption leaves that case to inSlot.
        if (encrypt && (!sessions().slotIdOf(hSession, &slotId) || !slots().contains(slotId))) {
            return kCkr<CKR_SLOT_ID_INVALID>;
        }
        return inSlot(hSession, [&](Session* session, Slot* slot) -> Status {
            // The active operation is left untouched, so the caller can go on with it after this
            // refusal.
            if (cipherIn(session, direction) != nullptr) {
                return kCkr<CKR_OPERATION_ACTIVE>;
            }
            const CK_MECHANISM_TYPE type = pMechanism->mechanism;
            ResolvedKey key;
            // The key is resolved before the operation exists, so a wrong handle, type or use
            // leaves nothing to undo.
            Status rv = resolveSecretKey(session, slot, hKey, type,
                                         encrypt ? KeyUse::Encrypt : KeyUse::Decrypt, &key);
            if (rv != kStatusOk) {
                return rv;
            }
            const bool withMac = mechanismHasMac(type);
            CipherOperation* operation =
                session->operations().start(direction, cipherOperationNew(withMac));
            // The operation's key has to be filled before startOperation, which binds the cipher.
            // withMac is passed along because those mechanisms need a second key for the MAC.
            rv = operationKeyFromResolved(&operation->key, type, key, withMac);
            if (rv == kStatusOk) {
                rv = startOperation(session, slot, operation, pMechanism, direction);
            }
            // The operation was registered before its key and IV were ready. Without this a failed
            // Init would leave it half built, and the next Init would answer CKR_OPERATION_ACTIVE.
            if (rv != kStatusOk) {
                session->operations().end(direction);
            }
            return rv;
        });
    });
}

// C_Encrypt and C_Decrypt: the whole data in one call, which ends the
// operation unless it only asked for the size.
Status cipherSingle(Session* session, const uint8_t* input, CK_ULONG inputLength, uint8_t* output,
                    CK_ULONG_PTR outputLength, Direction direction) {
    CipherOperation* operation = cipherIn(session, direction);
    if (operation == nullptr) {
        return kCkr<CKR_OPERATION_NOT_INITIALIZED>;
    }
    if (outputLength == nullptr) {
        return kCkr<CKR_ARGUMENTS_BAD>;
    }
    const uint32_t macLength = operation->macLength;
    const bool encrypt = direction == Direction::Encrypt;
    // Every path from here on that fails or handles data goes through finish, which ends the
    // operation. Only the size answers return directly and keep it. macLength was copied
    // beforehand, as the operation must not be used after finish.
    const auto finish = [&](Status rv) {
        session->operations().end(direction);
        return rv;
    };
    // This bound also keeps the sum for needed from wrapping around to a small number that a short
    // buffer would satisfy.
    if (inputLength > kMaxDataLength) {
        return finish(encrypt ? kCkr<CKR_DATA_LEN_RANGE> : kCkr<CKR_ENCRYPTED_DATA_LEN_RANGE>);
    }
    // Ciphertext shorter than its MAC can never decrypt; a size answer of 0
    // would only make the caller ask again.
    if (!encrypt && inputLength < macLength) {
        return finish(kCkr<CKR_ENCRYPTED_DATA_LEN_RANGE>);
    }
    // With a 4-byte MAC, 16 bytes of data need 20 bytes of output, and decrypting those 20 bytes
    // needs 16. Without a MAC both lengths are equal.
    const CK_ULONG needed = encrypt ? inputLength + macLength : inputLength - macLength;
    if (const auto answer = sizeAnswer(input, output, outputLength, needed)) {
        return *answer;
    }
    size_t produced = 0;
    if (encrypt) {
        Status rv =
            runCipher(operation, direction, std::span(input, inputLength), output, &produced);
        // The MAC is taken over the ciphertext just written and placed directly behind it; the
        // check against needed has already made sure of the room.
        if (rv == kStatusOk && macLength != 0) {
            rv = computeMac(operation, std::span(output, produced), output + produced);
        }
        *outputLength = rv == kStatusOk ? produced + macLength : produced;
        return finish(rv);
    }
    // The input is split into ciphertext and trailing MAC. The subtraction cannot wrap, since
    // shorter input was refused above.
    const CK_ULONG cipherLength = inputLength - macLength;
    if (macLength != 0) {
        // This buffer limits the MAC length the function can handle to 16 bytes.
        uint8_t mac[16];
        const Status rv = computeMac(operation, std::span(input, cipherLength), mac);
        if (rv != kStatusOk) {
            return finish(rv);
        }
        // The MAC is verified before the cipher runs, so altered input leaves the output buffer
        // unwritten and the reported length 0. Decrypting first would hand out data that had not
        // been authenticated.
        if (!sameMac(mac, input + cipherLength, macLength)) {
            *outputLength = 0;
            return finish(kCkr<CKR_DATA_INVALID>);
        }
    }
    const Status rv =
        runCipher(operation, direction, std::span(input, cipherLength), output, &produced);
    *outputLength = produced;
    return finish(rv);
}

// Parts go through the same cipher object one after another, so its state carries over from call
// to call. Any failure ends the operation, since that state can no longer be relied on.
Status cipherUpdate(Session* session, const uint8_t* input, CK_ULONG inputLength, uint8_t* output,
                    CK_ULONG_PTR outputLength, Direction direction) {
    CipherOperation* operation = cipherIn(session, direction);
    if (operation == nullptr) {
        return kCkr<CKR_OPERATION_NOT_INITIALIZED>;
    }
    Status rv = kStatusOk;
    if (operation->mac != nullptr) {
        // The MAC covers the whole ciphertext at once.
        rv = kCkr<CKR_FUNCTION_REJECTED>;
    } else if (inputLength > kMaxDataLength) {
        rv = direction == Direction::Encrypt ? kCkr<CKR_DATA_LEN_RANGE>
                                             : kCkr<CKR_ENCRYPTED_DATA_LEN_RANGE>;
    } else {
        size_t produced = 0;
        // Output is written at once for each part, which is why the entry function asks for
        // exactly inputLength bytes of room.
        rv = runCipher(operation, direction, std::span(input, inputLength), output, &produced);
        *outputLength = produced;
    }
    if (rv != kStatusOk) {
        session->operations().end(direction);
    }
    return rv;
}

// An update without an operation is out of order whatever its buffers; the
// size rules come next and keep the operation.
CK_RV cipherUpdateEntry(CK_SESSION_HANDLE hSession, const uint8_t* input, CK_ULONG inputLength,
                        uint8_t* output, CK_ULONG_PTR outputLength, Direction direction) {
    return withSession(hSession, [&]() -> Status {
        return inSlot(hSession, [&](Session* session, Slot*) -> Status {
            if (cipherIn(session, direction) == nullptr) {
                return kCkr<CKR_OPERATION_NOT_INITIALIZED>;
            }
            if (outputLength == nullptr) {
                return kCkr<CKR_ARGUMENTS_BAD>;
            }
            // This comes before the MAC refusal in cipherUpdate, so a mere size question to a MAC
            // mechanism is answered and keeps the operation, while real data is rejected and ends
            // it.
            if (const auto answer = sizeAnswer(input, output, outputLength, inputLength)) {
                return *answer;
            }
            return cipherUpdate(session, input, inputLength, output, outputLength, direction);
        });
    });
}

// Pointers are passed on unchecked because cipherSingle tests them itself, after it has looked for
// an active operation.
CK_RV cipherSingleEntry(CK_SESSION_HANDLE hSession, const uint8_t* input, CK_ULONG inputLength,
                        uint8_t* output, CK_ULONG_PTR outputLength, Direction direction) {
    return withSession(hSession, [&]() -> Status {
        return inSlot(hSession, [&](Session* session, Slot*) {
            return cipherSingle(session, input, inputLength, output, outputLength, direction);
        });
    });
}

// The module never holds data back, so the last part is always empty. Both
// pointers null ends the operation; so does a buffer with its length (the
// standard call), which gets length 0; a length alone asks for the size and
// keeps the operation.
CK_RV cipherFinal(CK_SESSION_HANDLE hSession, const uint8_t* lastPart, CK_ULONG_PTR lastLength,
                  Direction direction) {
    return withSession(hSession, [&]() -> Status {
        // A buffer without a length is refused before the operation is looked up, so the operation
        // stays active and Final can be repeated.
        if (lastPart != nullptr && lastLength == nullptr) {
            return kCkr<CKR_ARGUMENTS_BAD>;
        }
        return inSlot(hSession, [&](Session* session, Slot*) -> Status {
            if (cipherIn(session, direction) == nullptr) {
                return kCkr<CKR_OPERATION_NOT_INITIALIZED>;
            }
            if (lastLength != nullptr) {
                *lastLength = 0;
                if (lastPart == nullptr) {
                    return kStatusOk;
                }
            }
            // Nothing is written to the buffer, and for a MAC mechanism no MAC is produced here:
            // those work only through the single call.
            session->operations().end(direction);
            return kStatusOk;
        });
    });
}

}  // namespace

extern "C" {

// Each exported function only fixes the direction, so a change to the shared functions above
// affects encryption and decryption alike.
CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                    CK_OBJECT_HANDLE hKey) {
    return cipherInit(hSession, pMechanism, hKey, Direction::Encrypt);
}

// With a MAC mechanism the output is longer than the input by the MAC, so callers should take the
// size from a call with a null output buffer.
CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen) {
    return cipherSingleEntry(hSession, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen,
                             Direction::Encrypt);
}

CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                      CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
    return cipherUpdateEntry(hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen,
                             Direction::Encrypt);
}

CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                     CK_ULONG_PTR pulLastEncryptedPartLen) {
    return cipherFinal(hSession, pLastEncryptedPart, pulLastEncryptedPartLen, Direction::Encrypt);
}

CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                    CK_OBJECT_HANDLE hKey) {
    return cipherInit(hSession, pMechanism, hKey, Direction::Decrypt);
}

CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
    // Here the input length includes a trailing MAC if the mechanism has one, and the output is
    // shorter by that amount.
    return cipherSingleEntry(hSession, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen,
                             Direction::Decrypt);
}

CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                      CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen) {
    return cipherUpdateEntry(hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen,
                             Direction::Decrypt);
}

CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart,
                     CK_ULONG_PTR pulLastPartLen) {
    return cipherFinal(hSession, pLastPart, pulLastPartLen, Direction::Decrypt);
}

}  // extern "C"
