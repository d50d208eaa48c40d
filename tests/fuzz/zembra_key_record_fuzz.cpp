// Feeds arbitrary bytes to the reader of the Zembra device's key record (the
// binary record followed by an algorithm index). Malformed input may only
// fail with an exception of the standard family; what reads must write back
// to the same index.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>

#include "signer/keystore/token_key_record.h"

namespace {

const TokenKeyRecord::ParamSetMap kParamSets{{1, "1.2.643.2.2.35.1"}, {2, "1.2.643.7.1.2.1.2.1"}};

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const Bytes input(data, data + size);
    std::optional<TokenKeyRecord> record;
    try {
        record.emplace(input, kParamSets, "qzm");
    } catch (const std::exception&) {
        return 0;
    }
    check(input.size() >= 13 && input.back() <= 2);
    check(record->keyNumber() == KeyRecord::kNoKeyNumber);
    Bytes written;
    try {
        written = TokenKeyRecord::serialize(*record, TokenKeyRecord::Form::kZembra);
    } catch (const std::exception&) {
        return 0;
    }
    check(!written.empty() && written.back() == input.back());
    return 0;
}
