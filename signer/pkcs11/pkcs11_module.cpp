#include "signer/pkcs11/pkcs11_module.h"

#include <map>
#include <mutex>
#include <stdexcept>

#include "signer/pkcs11/pkcs11_result.h"
#include "signer/provider/provider_errors.h"

namespace {

// One module object per name for the process. The map is shared by every
// session's thread, so it is guarded.
std::mutex modulesMutex;
std::map<std::string, std::shared_ptr<Pkcs11>>& modules() {
    static auto* map = new std::map<std::string, std::shared_ptr<Pkcs11>>();
    return *map;
}

// "folder/stem" (either separator) → folder and stem.
std::pair<std::string, std::string> splitModuleName(const std::string& name) {
    const auto separator = name.find_last_of("/\\");
    if (separator == std::string::npos) {
        return {std::string(), name};
    }
    return {name.substr(0, separator), name.substr(separator + 1)};
}

}  // namespace

std::shared_ptr<Pkcs11> Pkcs11::instance(const std::string& name, bool reuse) {
    std::lock_guard lock(modulesMutex);
    auto& map = modules();
    if (reuse) {
        const auto found = map.find(name);
        if (found != map.end()) {
            return found->second;
        }
    }
    std::shared_ptr<Pkcs11> module(new Pkcs11(name));
    map[name] = module;
    return module;
}

Pkcs11::Pkcs11(const std::string& name) : name_(name) {
    const auto [folder, stem] = splitModuleName(name);
    CK_C_GetFunctionList getFunctionList = nullptr;
    try {
        library_ = std::make_unique<DynamicLibrary>(stem, folder);
        getFunctionList =
            reinterpret_cast<CK_C_GetFunctionList>(library_->getFunction("C_GetFunctionList"));
    } catch (const std::exception&) {
        throw Pkcs11LoadError(name);
    }
    if (getFunctionList(&functions_) != CKR_OK || functions_ == nullptr) {
        throw Pkcs11LoadError(name);
    }
    // The module may serve several threads of the process.
    CK_C_INITIALIZE_ARGS arguments{};
    arguments.flags = CKF_OS_LOCKING_OK;
    const CK_RV rv = functions_->C_Initialize(&arguments);
    if (rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        pkcs11::checkResult(rv);
    }
}

std::vector<CK_SLOT_ID> Pkcs11::slotList(bool tokenPresent) const {
    CK_ULONG count = 0;
    pkcs11::checkResult(
        functions_->C_GetSlotList(tokenPresent ? CK_TRUE : CK_FALSE, nullptr, &count));
    std::vector<CK_SLOT_ID> slots(count);
    pkcs11::checkResult(
        functions_->C_GetSlotList(tokenPresent ? CK_TRUE : CK_FALSE, slots.data(), &count));
    slots.resize(count);
    return slots;
}

CK_SESSION_HANDLE Pkcs11::openSession(CK_FLAGS flags) const {
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    pkcs11::checkResult(functions_->C_OpenSession(slot_, flags, nullptr, nullptr, &session));
    return session;
}

void Pkcs11::closeSession(CK_SESSION_HANDLE session) const {
    pkcs11::checkResult(functions_->C_CloseSession(session));
}

CK_TOKEN_INFO Pkcs11::tokenInfo(CK_SLOT_ID slot) const {
    CK_TOKEN_INFO info{};
    pkcs11::checkResult(functions_->C_GetTokenInfo(slot, &info));
    return info;
}

void* Pkcs11::vendorFunction(const std::string& name) const {
    return library_->getFunction(name);
}
