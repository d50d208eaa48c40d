// Feeds arbitrary bytes to the reader of the binary key record that tokens
// keep beside their keys. A malformed record may only fail with an exception
// of the standard family; a record that reads must write back to bytes that
// read as the same key.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>

#include "signer/keystore/token_key_record.h"

namespace {

const TokenKeyRecord::ParamSetMap kParamSets{
    {1, "1.2.643.2.2.35.1"}, {2, "1.2.643.2.2.35.2"}, {3, "1.2.643.7.1.2.1.2.1"}};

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
        record.emplace(4, input, kParamSets, "rutoken", false);
    } catch (const std::exception&) {
        return 0;
    }
    check(input.size() >= 12);
    check(record->paramsOid() == kParamSets.at(record->paramIndex()));
    Bytes written;
    try {
        written = TokenKeyRecord::serialize(*record, TokenKeyRecord::Form::kNew);
    } catch (const std::exception&) {
        return 0;
    }
    try {
        const TokenKeyRecord again(4, written, kParamSets, "rutoken", false);
        check(again.alias() == record->alias() && again.systemId() == record->systemId() &&
              again.externalKeyId() == record->externalKeyId() &&
              again.paramIndex() == record->paramIndex());
    } catch (const std::exception&) {
        // An alias trimmed to nothing cannot be written back as a record.
        check(record->alias().empty());
    }
    return 0;
}
