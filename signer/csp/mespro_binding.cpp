#include "signer/csp/mespro_binding.h"

#include <mutex>
#include <new>

#include "common/dynamic_library.h"
#include "common/keystore_tables.h"
#include "platform/dialog-channel/dialog_process.h"
#include "signer/csp/mespro_password_cache.h"
#include "signer/records/provider_errors.h"

namespace mespro {

namespace {

struct Loaded {
    std::mutex mutex;
    bool ready = false;
    Api table;
    std::shared_ptr<DynamicLibrary> library;
};

Loaded& loaded() {
    static Loaded* const instance = new Loaded();  // stays as long as the process
    return *instance;
}

// Held through a plain pointer: a thread-local with a destructor would be
// registered for the thread's exit, which can come after the library has been
// unloaded.
thread_local std::exception_ptr* callbackError = nullptr;

std::exception_ptr takeCallbackError() noexcept {
    std::exception_ptr error;
    if (callbackError != nullptr) {
        error = std::move(*callbackError);
        delete callbackError;
        callbackError = nullptr;
    }
    return error;
}

}  // namespace

std::shared_ptr<DynamicLibrary> resolveExports(const std::string& folder, Api& table) {
    auto library = std::make_shared<DynamicLibrary>(std::string(mesproLibraryName), folder);
#define MESPRO_RESOLVE(result, name, arguments) \
    table.name = reinterpret_cast<result(*) arguments>(library->getFunction(#name));
    MESPRO_FUNCTIONS(MESPRO_RESOLVE)
#undef MESPRO_RESOLVE
    return library;
}

void loadLibrary() {
    Loaded& state = loaded();
    std::lock_guard lock(state.mutex);
    if (state.ready) {
        return;
    }
    Api table;
    auto library = resolveExports(dialogs::ownFolder(), table);
    table.SetTokenPinCallbackFun(&tokenPinCallback);
    table.SetPSEPasswordCallbackFun(&psePasswordCallback);
    table.SetKeysPasswordCallbackFun(&keysPasswordCallback);
    state.table = table;
    state.library = std::move(library);
    state.ready = true;
}

void ensureLoaded() {
    loadLibrary();
}

const Api& api() {
    return loaded().table;
}

void keepCallbackError(std::exception_ptr error) noexcept {
    takeCallbackError();
    callbackError = new (std::nothrow) std::exception_ptr(std::move(error));
}

void rethrowCallbackError() {
    if (std::exception_ptr error = takeCallbackError()) {
        std::rethrow_exception(error);
    }
}

void checkResponse(int status) {
    if (status == 0) {
        takeCallbackError();
        return;
    }
    rethrowCallbackError();
    Exception::raise(status);
}

BufferGuard::~BufferGuard() {
    if (buffer_ != nullptr) {
        api().FreeBuffer(buffer_);
    }
}

SignContextGuard::~SignContextGuard() {
    if (context_ != nullptr) {
        api().FreeSignCTX(context_);
    }
}

TokenLogout::~TokenLogout() {
    api().LogoutToken(textOrNull(path_));
}

}  // namespace mespro
