// The module frame: initialisation with the crypto core's self-tests,
// finalisation, the library information, the function list and the
// functions the module does not support.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "pkcs11-module/core/key_registry.h"
#include "pkcs11-module/core/never_destroyed.h"
#include "pkcs11-module/core/self_tests.h"
#include "pkcs11-module/core/service_handles.h"
#include "pkcs11-module/core/status_table.h"
#include "pkcs11-module/kamvo_pkcs11.h"
#include "pkcs11-module/mechanisms/mechanism_table.h"
#include "pkcs11-module/objects/entry_guard.h"
#include "pkcs11-module/objects/module_state.h"
#include "pkcs11-module/sessions/sessions.h"
#include "pkcs11-module/sessions/slots.h"

using namespace kamvo;

namespace {

constexpr char kManufacturer[] = "QUOLT";
constexpr char kDescription[] = "quokcs11, build a8e8a55fb45db104";
constexpr CK_VERSION kCryptokiVersion = {2, 40};
constexpr CK_VERSION kLibraryVersion = {1, 4};
// Self-tests 1..9 compare answers; 10..12 verify signatures.
constexpr size_t kFirstVerificationTest = 10;

// C_Initialize and C_Finalize run one at a time, each whole: of callers
// that initialise together exactly one makes the locks and the tables, and
// a finalisation never frees what an initialisation is still making. Ours,
// not one of the locking routines, which only an initialisation installs.
struct Lifecycle {
    std::mutex mutex;
};

std::mutex& lifecycleMutex() {
    return moduleWide<Lifecycle>().mutex;
}

CK_RV functionNotSupported() {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV parallelFunctionStatus(CK_SESSION_HANDLE hSession) {
    if (checkModuleInitialized() != kStatusOk) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    return sessions().find(hSession) != nullptr ? CKR_FUNCTION_NOT_PARALLEL
                                                : CKR_SESSION_HANDLE_INVALID;
}

CK_RV runSelfTestsForInitialize() {
    const SelfTestOutcome outcome = runSelfTests();
    if (outcome.failedTest == 0) {
        return CKR_OK;
    }
    if (outcome.failedTest < kFirstVerificationTest) {
        return CKR_FUNCTION_FAILED;
    }
    return toCkr(outcome.status, Fallback(CKR_FUNCTION_FAILED));
}

void destroyLocks() {
    ModuleState& state = moduleState();
    slots().tableLock().destroy();
    sessions().listLock().destroy();
    state.signLock.destroy();
}

CK_RV initialize(CK_VOID_PTR pInitArgs) {
    const std::lock_guard lifecycle(lifecycleMutex());
    ModuleState& state = moduleState();
    if (state.initialised.load()) {
        return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    }
    CK_C_INITIALIZE_ARGS arguments{};
    arguments.flags = CKF_OS_LOCKING_OK;
    if (pInitArgs != nullptr) {
        std::memcpy(&arguments, pInitArgs, sizeof arguments);
    }
    if (arguments.pReserved != nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    const int callbacks = (arguments.CreateMutex != nullptr) + (arguments.DestroyMutex != nullptr) +
                          (arguments.LockMutex != nullptr) + (arguments.UnlockMutex != nullptr);
    if (callbacks != 0 && callbacks != 4) {
        return CKR_ARGUMENTS_BAD;
    }
    LockingRoutines locking;
    if ((arguments.flags & CKF_OS_LOCKING_OK) != 0) {
        locking = {osCreateMutex, osDestroyMutex, osLockMutex, osUnlockMutex};
    } else if (callbacks == 4) {
        return CKR_CANT_LOCK;
    }
    const CK_RV tested = runSelfTestsForInitialize();
    if (tested != CKR_OK) {
        return tested;
    }
    state.locking = locking;
    Status rv = slots().tableLock().create();
    if (rv == kStatusOk) {
        rv = sessions().listLock().create();
    }
    if (rv == kStatusOk) {
        rv = state.signLock.create();
    }
    if (rv != kStatusOk) {
        destroyLocks();
        state.locking = {};
        return toCkr(rv);
    }
    // An absent PC/SC service is not an error: the slot refresh attaches
    // again when it is needed.
    establishReaderContext();
    // Last, once the locks are made: a caller that finds the module running
    // uses them.
    state.running.store(true);
    state.initialised.store(true);
    return CKR_OK;
}

// Calls that began before running was cleared still use the slots, the
// sessions and the locks: they finish first. A thread waiting for a slot
// event is woken (its PC/SC wait cancelled, again and again, since it may
// not have begun waiting yet) and answers CKR_CRYPTOKI_NOT_INITIALIZED.
void waitForOtherCalls() {
    while (callsInFlight().load() > 0) {
        cancelReaderWaits();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

CK_RV finalize(CK_VOID_PTR pReserved) {
    const std::lock_guard lifecycle(lifecycleMutex());
    ModuleState& state = moduleState();
    if (!state.initialised.load()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    if (pReserved != nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    state.running.store(false);
    waitForOtherCalls();
    slots().clear();
    // The sessions took their operations with them; what the tokens left in
    // the key registry goes too, with the table's memory: the table
    // outlives the module's statics, and a module unloaded after C_Finalize
    // would leave all of it unreachable.
    keyRegistry().releaseAll();
    releaseReaderContext();
    destroyLocks();
    // Last: a C_Initialize may begin as soon as this is cleared.
    state.locking = {};
    state.initialised.store(false);
    return CKR_OK;
}

}  // namespace

extern "C" {

CK_RV C_Initialize(CK_VOID_PTR pInitArgs) {
    return guardLifecycle([&] { return initialize(pInitArgs); });
}

CK_RV C_Finalize(CK_VOID_PTR pReserved) {
    return guardLifecycle([&] { return finalize(pReserved); });
}

CK_RV C_GetInfo(CK_INFO_PTR pInfo) {
    if (checkModuleInitialized() != kStatusOk) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    if (pInfo == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    *pInfo = CK_INFO{};
    pInfo->cryptokiVersion = kCryptokiVersion;
    std::memset(pInfo->manufacturerID, ' ', sizeof pInfo->manufacturerID);
    std::memcpy(pInfo->manufacturerID, kManufacturer, sizeof kManufacturer - 1);
    pInfo->flags = 0;
    static_assert(sizeof kDescription - 1 == sizeof pInfo->libraryDescription);
    std::memcpy(pInfo->libraryDescription, kDescription, sizeof pInfo->libraryDescription);
    pInfo->libraryVersion = kLibraryVersion;
    return CKR_OK;
}

CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE hSession) {
    return guardEntry([&] { return parallelFunctionStatus(hSession); });
}

CK_RV C_CancelFunction(CK_SESSION_HANDLE hSession) {
    return guardEntry([&] { return parallelFunctionStatus(hSession); });
}

CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                         CK_ULONG_PTR pulCount) {
    return guardEntry([&]() -> CK_RV {
        if (checkModuleInitialized() != kStatusOk) {
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        }
        if (!slots().contains(slotID)) {
            return CKR_SLOT_ID_INVALID;
        }
        if (pulCount == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        const std::vector<CK_MECHANISM_TYPE>& listed = listedMechanisms();
        const CK_ULONG count = listed.size();
        if (pMechanismList != nullptr) {
            if (*pulCount < count) {
                *pulCount = count;
                return CKR_BUFFER_TOO_SMALL;
            }
            std::copy(listed.begin(), listed.end(), pMechanismList);
        }
        *pulCount = count;
        return CKR_OK;
    });
}

CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
    return guardEntry([&]() -> CK_RV {
        if (checkModuleInitialized() != kStatusOk) {
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        }
        if (!slots().contains(slotID)) {
            return CKR_SLOT_ID_INVALID;
        }
        if (pInfo == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        const Mechanism* entry = findMechanism(type);
        if (entry == nullptr) {
            return CKR_MECHANISM_INVALID;
        }
        pInfo->ulMinKeySize = entry->minKeySize;
        pInfo->ulMaxKeySize = entry->maxKeySize;
        pInfo->flags = entry->flags;
        return CKR_OK;
    });
}

// The eleven functions the module does not support share one routine.
CK_RV C_GetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) {
    return functionNotSupported();
}
CK_RV C_SetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE,
                          CK_OBJECT_HANDLE) {
    return functionNotSupported();
}
CK_RV C_SignRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
    return functionNotSupported();
}
CK_RV C_SignRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return functionNotSupported();
}
CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
    return functionNotSupported();
}
CK_RV C_VerifyRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return functionNotSupported();
}
CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return functionNotSupported();
}
CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return functionNotSupported();
}
CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return functionNotSupported();
}
CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return functionNotSupported();
}
CK_RV C_SeedRandom(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) {
    return functionNotSupported();
}

CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
    static CK_FUNCTION_LIST functions = {
        kCryptokiVersion,
        C_Initialize,
        C_Finalize,
        C_GetInfo,
        C_GetFunctionList,
        C_GetSlotList,
        C_GetSlotInfo,
        C_GetTokenInfo,
        C_GetMechanismList,
        C_GetMechanismInfo,
        C_InitToken,
        C_InitPIN,
        C_SetPIN,
        C_OpenSession,
        C_CloseSession,
        C_CloseAllSessions,
        C_GetSessionInfo,
        C_GetOperationState,
        C_SetOperationState,
        C_Login,
        C_Logout,
        C_CreateObject,
        C_CopyObject,
        C_DestroyObject,
        C_GetObjectSize,
        C_GetAttributeValue,
        C_SetAttributeValue,
        C_FindObjectsInit,
        C_FindObjects,
        C_FindObjectsFinal,
        C_EncryptInit,
        C_Encrypt,
        C_EncryptUpdate,
        C_EncryptFinal,
        C_DecryptInit,
        C_Decrypt,
        C_DecryptUpdate,
        C_DecryptFinal,
        C_DigestInit,
        C_Digest,
        C_DigestUpdate,
        C_DigestKey,
        C_DigestFinal,
        C_SignInit,
        C_Sign,
        C_SignUpdate,
        C_SignFinal,
        C_SignRecoverInit,
        C_SignRecover,
        C_VerifyInit,
        C_Verify,
        C_VerifyUpdate,
        C_VerifyFinal,
        C_VerifyRecoverInit,
        C_VerifyRecover,
        C_DigestEncryptUpdate,
        C_DecryptDigestUpdate,
        C_SignEncryptUpdate,
        C_DecryptVerifyUpdate,
        C_GenerateKey,
        C_GenerateKeyPair,
        C_WrapKey,
        C_UnwrapKey,
        C_DeriveKey,
        C_SeedRandom,
        C_GenerateRandom,
        C_GetFunctionStatus,
        C_CancelFunction,
        C_WaitForSlotEvent,
    };
    if (ppFunctionList == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    *ppFunctionList = &functions;
    return CKR_OK;
}

}  // extern "C"
