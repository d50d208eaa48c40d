/*
 * Puts together the names under which the vendor modules are loaded and picks the slot that holds
 * the wanted kind of token. The folder setters and the path functions share one mutex, and a new
 * folder counts only for paths built after it was set. Both slot searches ask the module for its
 * slots, take the first match and end in DeviceNotFound.
 */
#include "signer/pkcs11/token_modules.h"

#include <mutex>
#include <string_view>

#include "signer/pkcs11/pkcs11_helper.h"
#include "signer/pkcs11/pkcs11_module.h"
#include "signer/pkcs11/pkcs11_result.h"
#include "signer/records/provider_errors.h"

namespace {

std::mutex foldersMutex;
std::string jacarta2Folder;
std::string kamvoFolder;

// Exactly the given number of bytes is taken, so the folder needs no terminator.
void setFolder(std::string& target, const char* folder, size_t length) {
    std::lock_guard lock(foldersMutex);
    target = folder != nullptr ? std::string(folder, length) : std::string();
}

// The folder comes by reference to the shared string, so it may be read only under the lock; the
// caller gets its own copy of the path.
std::string modulePath(const std::string& folder, std::string_view stem) {
    std::lock_guard lock(foldersMutex);
    return folder.empty() ? std::string(stem) : folder + "/" + std::string(stem);
}

// Fixed-width, blank-padded text of CK_TOKEN_INFO.
std::string_view paddedText(const unsigned char* text, size_t size) {
    // The view points into the caller's structure and must not outlive it.
    std::string_view value(reinterpret_cast<const char*>(text), size);
    const auto end = value.find_last_not_of(' ');
    return end == std::string_view::npos ? std::string_view() : value.substr(0, end + 1);
}

}  // namespace

void setJacarta2Path(const char* folder, size_t length) {
    setFolder(jacarta2Folder, folder, length);
}

void setMsKeyKamvoPkcs11Path(const char* folder, size_t length) {
    setFolder(kamvoFolder, folder, length);
}

namespace pkcs11 {

std::string ruTokenEcpModulePath() {
    return "rtpkcs11ecp";
}

std::string jacarta2ModulePath() {
    return modulePath(jacarta2Folder, "jcPKCS11-2");
}

std::string kamvoModulePath() {
    return modulePath(kamvoFolder, "pkcs11-kamvo");
}

std::shared_ptr<Helper> kamvoSoftwareSession() {
    constexpr CK_SLOT_ID kSoftwareSlot = 0;
    return std::make_shared<Helper>(Pkcs11::instance(kamvoModulePath(), true), kSoftwareSlot,
                                    LoginType::kNoneRefreshed, Bytes());
}

rutoken::TokenInfoExtended extendedTokenInfo(rutoken::GetTokenInfoExtendedFunction getInfo,
                                             CK_SLOT_ID slot) {
    rutoken::TokenInfoExtended info{};
    // The size has to be in place before the call, because the vendor function takes it from the
    // structure.
    info.sizeOfThisStructure = sizeof info;
    checkResult(getInfo(slot, &info));
    return info;
}

CK_SLOT_ID findEcpSlot(const Pkcs11& module) {
    rutoken::GetTokenInfoExtendedFunction getInfo = nullptr;
    // A module that does not offer the vendor's function cannot show an ECP token, so this counts
    // as no device.
    try {
        getInfo = reinterpret_cast<rutoken::GetTokenInfoExtendedFunction>(
            module.vendorFunction(rutoken::kGetTokenInfoExtendedName));
    } catch (const std::exception&) {
        throw DeviceNotFound();
    }
    for (CK_SLOT_ID slot : module.slotList(true)) {
        // A slot whose information cannot be read ends the search with the module's error instead
        // of being passed over.
        if (extendedTokenInfo(getInfo, slot).tokenClass == rutoken::kEcpTokenClass) {
            return slot;
        }
    }
    throw DeviceNotFound();
}

CK_SLOT_ID findGostSlot(const Pkcs11& module) {
    for (CK_SLOT_ID slot : module.slotList(true)) {
        const CK_TOKEN_INFO info = module.tokenInfo(slot);
        if (paddedText(info.model, sizeof info.model) == "JaCarta GOST 2.0") {
            return slot;
        }
    }
    throw DeviceNotFound();
}

}  // namespace pkcs11
