#include "pkcs11-module/core/hash_context.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "pkcs11-module/core/core_record.h"
#include "pkcs11-module/core/hash_contexts.h"

namespace kamvo {

namespace {

// A hash over one kind of tagged record; start readies the record for a
// message and keeps what it needs to do so again.
template <typename Record, auto Update, auto Final, auto Free, typename Start>
class RecordHash final : public HashContext {
public:
    struct Shape {
        uint32_t length;
        uint32_t blockLength;
        bool reversed;
    };

    RecordHash(RecordPtr<Record, Free> record, Start start, Shape shape)
        : record_(std::move(record)), start_(std::move(start)), shape_(shape) {}

    Status update(const uint8_t* data, size_t length) override {
        return Update(record_.get(), data, length);
    }

    Status final(uint8_t* digest) override {
        const Status status = Final(record_.get(), digest);
        if (status == kCoreOk && shape_.reversed) {
            std::reverse(digest, digest + shape_.length);
        }
        return status;
    }

    Status restart() override { return start_(record_.get()); }
    uint32_t length() const override { return shape_.length; }
    uint32_t blockLength() const override { return shape_.blockLength; }

private:
    RecordPtr<Record, Free> record_;
    Start start_;
    Shape shape_;
};

template <auto New, auto Update, auto Final, auto Free, typename Start>
Result<std::unique_ptr<HashContext>> makeRecordHash(Start start, uint32_t length,
                                                    uint32_t blockLength, bool reversed = false) {
    auto record = makeRecord<New, Free>(start);
    if (!record.ok()) {
        return record.status();
    }
    using Made = RecordHash<RecordOf<New>, Update, Final, Free, Start>;
    return makeOwned<HashContext, Made>(std::move(record.value()), std::move(start),
                                        typename Made::Shape{length, blockLength, reversed});
}

// The record functions of a hash that starts without parameters.
template <auto New, auto Init, auto Update, auto Final, auto Free>
struct PlainRecord {
    static Result<std::unique_ptr<HashContext>> make(uint32_t length, uint32_t blockLength) {
        return makeRecordHash<New, Update, Final, Free>([](auto* record) { return Init(record); },
                                                        length, blockLength);
    }
};
using Md2Record = PlainRecord<md2New, md2Init, md2Update, md2Final, md2Free>;
using Md5Record = PlainRecord<md5New, md5Init, md5Update, md5Final, md5Free>;
using Sha1Record = PlainRecord<sha1New, sha1Init, sha1Update, sha1Final, sha1Free>;
using Sha224Record = PlainRecord<sha224New, sha224Init, sha224Update, sha224Final, sha224Free>;
using Sha256Record = PlainRecord<sha256New, sha256Init, sha256Update, sha256Final, sha256Free>;
using Sha384Record = PlainRecord<sha384New, sha384Init, sha384Update, sha384Final, sha384Free>;
using Sha512Record = PlainRecord<sha512New, sha512Init, sha512Update, sha512Final, sha512Free>;

// The S-box rows and start vector GOST R 34.11-94 starts each message with.
struct Gost94Start {
    const uint8_t (*sbox)[16];
    std::array<uint8_t, 32> startVector;

    Status operator()(Gost3411_94Context* record) const {
        return sbox == nullptr ? kCoreBadArgument
                               : gost3411_94Init(record, sbox, startVector.data());
    }
};

Result<std::unique_ptr<HashContext>> makeGost94Hash(const HashChoice& choice) {
    Gost94Start start{choice.sbox, {}};
    if (choice.startVector != nullptr) {
        std::memcpy(start.startVector.data(), choice.startVector, start.startVector.size());
    }
    return makeRecordHash<gost3411_94New, gost3411_94Update, gost3411_94Final, gost3411_94Free>(
        start, 32, 32, choice.reversed);
}

Result<std::unique_ptr<HashContext>> makeStreebog(uint32_t mode) {
    return makeRecordHash<gost3411_2012New, gost3411_2012Update, gost3411_2012Final,
                          gost3411_2012Free>(
        [mode](Gost3411_2012Context* record) { return gost3411_2012Init(record, mode); },
        mode == 0 ? 32 : 64, 64);
}

Result<std::unique_ptr<HashContext>> makeSha3(uint32_t outputBytes) {
    // The sponge's rate: 200 bytes less twice the output.
    return makeRecordHash<sha3New, sha3Update, sha3Final, sha3Free>(
        [outputBytes](Sha3Context* record) { return sha3Init(record, outputBytes * 8); },
        outputBytes, 200 - 2 * outputBytes);
}

}  // namespace

Result<std::unique_ptr<HashContext>> makeHash(const HashChoice& choice) {
    switch (choice.algorithm) {
        case HashAlgorithm::kGost3411_94:
            return makeGost94Hash(choice);
        case HashAlgorithm::kStreebog256:
            return makeStreebog(0);
        case HashAlgorithm::kStreebog512:
            return makeStreebog(1);
        case HashAlgorithm::kMd2:
            return Md2Record::make(16, 16);
        case HashAlgorithm::kMd5:
            return Md5Record::make(16, 64);
        case HashAlgorithm::kSha1:
            return Sha1Record::make(20, 64);
        case HashAlgorithm::kSha224:
            return Sha224Record::make(28, 64);
        case HashAlgorithm::kSha256:
            return Sha256Record::make(32, 64);
        case HashAlgorithm::kSha384:
            return Sha384Record::make(48, 128);
        case HashAlgorithm::kSha512:
            return Sha512Record::make(64, 128);
        case HashAlgorithm::kSha3_224:
            return makeSha3(28);
        case HashAlgorithm::kSha3_256:
            return makeSha3(32);
        case HashAlgorithm::kSha3_384:
            return makeSha3(48);
        case HashAlgorithm::kSha3_512:
            return makeSha3(64);
    }
    return kCoreUnsupported;
}

}  // namespace kamvo
