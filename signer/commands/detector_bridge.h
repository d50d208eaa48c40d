#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "signer/records/key_descriptions.h"

class DynamicLibrary;

// The export "transmit" of the threat-detector module: the command ids and
// their count, the raw flag, the input text, the per-installation id and the
// place for the answer. 0 is success; the answer is then a NUL-terminated
// text from malloc, which the caller frees.
using DetectorTransmitFunction = int32_t (*)(const int32_t* ids, int32_t count, int32_t raw,
                                             const char* input, const char* installationId,
                                             char** output);

// Where the per-installation id given to the detector is kept (the per-user
// settings, key "SWT").
class InstallationIdStore {
public:
    virtual ~InstallationIdStore() = default;
    // The stored id as stored; nothing when none is stored. Other failures
    // throw.
    virtual std::optional<std::string> read() = 0;
    virtual void write(const std::string& id) = 0;
};

// The library's side of the threat-detector module "nd", a shared library in
// the host folder (libnd.so, then nd.so). The module is looked for in that
// folder only, never on the loader's search path or in the current folder.
// It is loaded on the first call that finds it and kept for the life of the
// object; a failed load is tried again on the next call.
class DetectorBridge {
public:
    // moduleFolder names the folder to load the module from; it is asked at
    // every load attempt.
    DetectorBridge(std::function<std::string()> moduleFolder,
                   std::shared_ptr<InstallationIdStore> installationIds);
    ~DetectorBridge();
    DetectorBridge(const DetectorBridge&) = delete;
    DetectorBridge& operator=(const DetectorBridge&) = delete;

    // The stored per-installation id; when none is stored, 64 new upper-case
    // hex digits, which are stored. Never throws: a failed read gives the
    // empty id, a failed store the new digits.
    std::string installationId();

    // One call of the module. Throws when the module cannot be loaded, lacks
    // the export, or answers with a non-zero result ("nd error"). With raw
    // the answer comes back as the module gave it, otherwise unescaped.
    std::string call(const std::vector<int32_t>& ids, const std::string& input, bool raw);

    // The pre-run of a request that carries detector ids: the raw answer;
    // empty when there are no ids or the call fails.
    std::string run(const std::vector<int32_t>& ids, const std::string& input) noexcept;

    // The environment command's answer: the module's unescaped answer parsed
    // as JSON (the module is called even without ids). When anything fails,
    // an object with the member "ERROR" for each requested id.
    nlohmann::json runToJson(const std::vector<int32_t>& ids, const std::string& input) noexcept;

private:
    DetectorTransmitFunction transmitFunction();

    std::function<std::string()> moduleFolder_;
    std::shared_ptr<InstallationIdStore> installationIds_;
    std::mutex loadMutex_;
    std::unique_ptr<DynamicLibrary> library_;
    DetectorTransmitFunction transmit_ = nullptr;
};

// The detector input of a session: the path of its current key store when
// that is a key-store file, else empty (also when the description fails).
std::string detectorInput(const std::function<KeyStoreInfo()>& describeCurrentStore) noexcept;
