#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "common/dynamic_library.h"
#include "common/transmit_types.h"

// The host's way into the signing library.
class SignerBinding {
public:
    virtual ~SignerBinding() = default;
    // Runs one request in the library. Throws BasicException 106 when the
    // library cannot be loaded, std::runtime_error when it lacks "transmit",
    // BasicException 202 when transmit returns non-zero.
    virtual void transmit(TransmitRequest& request, TransmitResponse& response) = 0;
    // Brings the host's own catalogues to the user's language setting.
    virtual void reloadLanguage() = 0;
    // Whether the library is in the process already; never waits.
    virtual bool isLoaded() const { return true; }
};

// Sets the six catalogues the host answers with ("QS-" of four and of six
// digits, "Z-", "ASN1-", "X509-", "PKCS-") to the user's language.
void reloadHostLanguage();

// The library file "libQUOLTSigner.so" in the host folder, loaded on first
// use and kept for the life of the process. A failed load is tried again by
// the next request.
class LibraryFileBinding : public SignerBinding {
public:
    // An empty folder means the host folder of the user's settings.
    explicit LibraryFileBinding(std::string hostFolder = {});

    void transmit(TransmitRequest& request, TransmitResponse& response) override;
    void reloadLanguage() override { reloadHostLanguage(); }
    bool isLoaded() const override { return loaded_.load(); }

    // The loaded library; every caller gets a reference to the same object.
    std::shared_ptr<DynamicLibrary> signerLibrary();

private:
    std::mutex loadMutex_;
    std::string hostFolder_;
    std::shared_ptr<DynamicLibrary> library_;
    // Read without loadMutex_, which a load holds for as long as it takes.
    std::atomic<bool> loaded_{false};
};
