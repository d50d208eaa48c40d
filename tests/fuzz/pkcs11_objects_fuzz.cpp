// Feeds arbitrary bytes to what the PKCS#11 token base reads from a module:
// a private key's label taken as a Base64 meta-information block and the key
// record in its payload, and an "ftcgpk" data object's value taken as a
// certificate; the Rutoken module's extended token information and serial
// field; and the Kamvo token's information (serial field and flags).
// Malformed input may only fail with an exception of the standard family; a
// record that reads must survive its own serialization.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "pki/x509.h"
#include "signer/keystore/key_meta_info.h"
#include "signer/pkcs11/mskeyk_kamvo.h"
#include "signer/pkcs11/pkcs11_key_record.h"
#include "signer/pkcs11/rutoken_ecp.h"
#include "signer/records/apdu_errors.h"

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

const TokenKeyRecord::ParamSetMap kParamSets{
    {0x01, "1.2.643.2.2.35.1"},
    {0x02, "1.2.643.2.2.35.2"},
    {0x11, "1.2.643.7.1.2.1.2.1"},
    {0x20, "1.2.840.113549.1.1.1"},
};

void readLabel(const std::string& label, const Bytes& id) {
    try {
        const KeyMetaInfo block(label, false);
        const pkcs11::KeyRecord record(id, block.data(), kParamSets, "rutoken_2",
                                       block.hasPassword(), true);
        check(record.keyNumber() == pkcs11::keyNumberOfId(id));
        const Bytes bytes = TokenKeyRecord::serialize(record, TokenKeyRecord::Form::kNew);
        const pkcs11::KeyRecord again(id, bytes, kParamSets, "rutoken_2", true, true);
        check(again.alias() == record.alias());
        check(again.externalKeyId() == record.externalKeyId());
        check(again.paramsOid() == record.paramsOid());
    } catch (const std::exception&) {
    }
}

void readFakturaValue(const Bytes& value, const Bytes& id) {
    const auto certificate = pkcs11::fakturaCertificate(value, id);
    if (!certificate) {
        return;
    }
    check(certificate->id() == id);
    try {
        // What listing takes from the certificate.
        (void)certificate->subjectName();
        (void)bytesToUint64(certificate->serial());
        (void)certificate->signAlgorithm();
        (void)certificate->gost3410ParamsOid();
    } catch (const std::exception&) {
    }
}

}  // namespace

// The bytes as a module's extended information block and serial field: a
// slot is taken for the token only when its serial word shows that serial.
void readRutokenInfo(const Bytes& input) {
    rutoken::TokenInfoExtended info{};
    // std::copy_n: an empty input has no data pointer to give memcpy.
    std::copy_n(input.begin(), std::min(input.size(), sizeof info),
                reinterpret_cast<uint8_t*>(&info));
    const std::string serial = "00003039";
    if (const auto answer = rutoken::pinToBeChangedFor(info, serial)) {
        check(info.serialNumber[2] == 0x30 && info.serialNumber[3] == 0x39);
        check(*answer == ((info.flags & rutoken::kUserPinChangedFlag) == 0));
    }
    CK_UTF8CHAR field[16];
    std::memset(field, ' ', sizeof field);
    std::copy_n(input.begin(), std::min(input.size(), sizeof field), field);
    try {
        const Bytes bytes = rutoken::serialBytesOfField(field);
        check(rutoken::keyStoreIdOfSerialBytes(bytes).size() == 10);
    } catch (const std::exception&) {
    }
}

// The bytes as the Kamvo module's token information: the store id is the
// last six characters of the trimmed, upper-cased serial, or the token is
// not formatted; the tries are one nibble.
void readKamvoInfo(const Bytes& input) {
    CK_TOKEN_INFO info{};
    std::copy_n(input.begin(), std::min(input.size(), sizeof info),
                reinterpret_cast<uint8_t*>(&info));
    const std::string serial = kamvo::fullSerialOfField(info.serialNumber);
    check(serial.size() <= sizeof info.serialNumber);
    const auto blank = [](char c) {
        return static_cast<unsigned char>(c) >= 0x01 && static_cast<unsigned char>(c) <= 0x20;
    };
    check(serial.empty() || (!blank(serial.front()) && !blank(serial.back())));
    check(std::none_of(serial.begin(), serial.end(), [](char c) { return c >= 'a' && c <= 'z'; }));
    try {
        const std::string id = kamvo::keyStoreIdOfSerial(serial);
        check(id.size() == 6 && serial.ends_with(id));
    } catch (const apdu::CardNotFormatted&) {
        check(serial.size() < 6);
    }
    const int tries = kamvo::pinTriesOfFlags(info.flags);
    check(tries >= 0 && tries <= 15);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const Bytes input(data, data + size);
    // The first bytes stand for the object's CKA_ID.
    const Bytes id(input.begin(),
                   input.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(2, size)));
    readLabel(std::string(input.begin(), input.end()), id);
    readFakturaValue(input, id);
    readRutokenInfo(input);
    readKamvoInfo(input);
    (void)pkcs11::makeKeyAlias(std::string(input.begin(), input.end()), "", "01");
    return 0;
}
