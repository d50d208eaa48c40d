// Feeds arbitrary bytes to the reader of the 64-byte key meta-information
// block, as bytes and as Base64 text. Malformed input may only fail with an
// exception of the standard family; what reads must keep its payload and
// header through the Base64 form.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "signer/keystore/key_meta_info.h"

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void readBlock(const std::optional<KeyMetaInfo>& meta) {
    if (!meta) {
        return;
    }
    check(meta->block().size() >= KeyMetaInfo::kHeaderSize);
    check(meta->passwordHash().size() == KeyMetaInfo::kPasswordHashSize);
    check(meta->data().size() == meta->block().size() - KeyMetaInfo::kHeaderSize);
    try {
        (void)meta->cryptoType();
    } catch (const std::exception&) {
    }
    const Bytes text = meta->toBytes();
    const KeyMetaInfo again(std::string(text.begin(), text.end()), false);
    check(again.block() == meta->block());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const Bytes input(data, data + size);
    std::optional<KeyMetaInfo> fromBytes;
    try {
        fromBytes.emplace(input, false);
    } catch (const std::exception&) {
    }
    readBlock(fromBytes);
    // A default block stands in for anything unreadable when allowed.
    check(KeyMetaInfo(input, true).block().size() >= KeyMetaInfo::kHeaderSize);

    std::optional<KeyMetaInfo> fromText;
    try {
        fromText.emplace(std::string(input.begin(), input.end()), false);
    } catch (const std::exception&) {
    }
    readBlock(fromText);
    return 0;
}
