/*
 * Drives a smart card that keeps GOST R 34.10-2001 key pairs as files of directory D001. A pair
 * has an even number k: file k-1 is its password object, file k its key and C0 k its record, while
 * lists of an older form sit in A001 to A004. Login selects D001 and verifies the PIN if object 7F
 * exists; work with a key then needs that key's own password. Commands act on whatever was
 * selected last, so the order of selections matters. hasPin() decides the access bytes of new
 * files, which is why a first PIN makes the information files be written again.
 */
#include "signer/tokens/umarv2key.h"

#include <tinyxml2.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "common/byte_halves.h"
#include "common/gzip.h"
#include "common/hex.h"
#include "common/random.h"
#include "common/shared_constants.h"
#include "common/text_utils.h"
#include "common/trace.h"
#include "pki/der.h"
#include "pki/gost_params.h"
#include "pki/x509_errors.h"
#include "signer/keystore/token_key_record.h"
#include "signer/records/apdu_errors.h"
#include "signer/records/provider_errors.h"
#include "signer/records/secret_bytes.h"
#include "signer/tokens/security_environment.h"

namespace {

// Serves both as the low byte of the PIN object's file identifier and as the reference in VERIFY.
constexpr uint8_t kPinReference = 0x7F;
// Descriptor shared by password objects, key files and scratch public keys; usedKeyNumbers
// recognises occupied numbers by it.
constexpr uint8_t kSecretObject = 0x11;
constexpr uint8_t kKeyRecordPrefix = 0xC0;
constexpr uint8_t kFirstKeyNumber = 2;
// Allocation walks up to here; the last number is not handed out.
constexpr uint8_t kLastKeyNumber = 124;
// The two scratch objects for verification keys lie above the last key number (7C hex) and below
// the PIN object, so they cannot collide with a key pair.
constexpr uint8_t kFirstScratch = 0x7D;
constexpr uint8_t kSecondScratch = 0x7E;
constexpr uint8_t kSelectInDf = 0x09;
constexpr uint16_t kFirstListA = 0xA001;
constexpr uint16_t kBackupListA = 0xA002;
constexpr uint16_t kFirstListB = 0xA003;
constexpr uint16_t kBackupListB = 0xA004;
constexpr uint8_t kSerialInformation = 0x06;
constexpr uint8_t kChipInformation = 0x00;
constexpr uint8_t kChipTextTag = 0x80;
constexpr size_t kSerialSize = 7;
constexpr int kInformationTries = 10;
constexpr size_t kRandomSeedSize = 32;
// What the card writes before a gzipped list: the gzip magic, deflate, no
// flags, no time, no extra flags, "unknown" system as 00.
constexpr std::array<uint8_t, 6> kGzipStart = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00};
constexpr size_t kGzipHeaderSize = 10;

// Relative to the root: a SELECT with P1 08 starts there, so 3F00 is not part of the path.
const Bytes kKeyDfPath = {0xD0, 0x01};

// For example, A001 gives D0 01 A0 01, and the one-byte reference 7F gives D0 01 00 7F.
Bytes dfFile(uint16_t fileId) {
    return {0xD0, 0x01, static_cast<uint8_t>(fileId >> 8), static_cast<uint8_t>(fileId)};
}

Bytes fileIdOf(uint16_t fileId) {
    return {static_cast<uint8_t>(fileId >> 8), static_cast<uint8_t>(fileId)};
}

bool readerNameHas(const std::string& lowerName, std::string_view word) {
    return lowerName.find(word) != std::string::npos;
}

// a is the low byte of the object's identifier, p the PIN reference or 0. The lengths are written
// by hand (21 hex = 33 bytes after the header, 0F = 15 inside A5) and must follow any change of
// the fields.
Bytes passwordObjectTemplate(uint8_t a, uint8_t p) {
    return {0x62, 0x21, 0x82, 0x01, 0x11, 0x83, 0x02, 0x00, a,    0x86, 0x07, p,
            0xFF, a,    p,    p,    a,    0xFF, 0xA5, 0x0F, 0x85, 0x01, 0x00, 0x86,
            0x01, 0x02, 0x87, 0x01, a,    0x88, 0x01, a,    0x89, 0x01, 0x10};
}

// The access bytes in tag 86 name r = k - 1, the password object of the same pair, so that object
// has to exist for the key to be usable. c is the parameter set code from paramSetMap().
Bytes keyFileTemplate(uint8_t k, uint8_t c) {
    const auto r = static_cast<uint8_t>(k - 1);
    return {0x62, 0x27, 0x82, 0x01, 0x11, 0x83, 0x02, 0x00, k,    0x86, 0x0A, 0x00, 0xFF, r,
            r,    0xFF, 0xFF, 0xFF, r,    r,    0xFF, 0xA5, 0x12, 0x85, 0x01, 0x21, 0x86, 0x01,
            0x08, 0x87, 0x01, k,    0x88, 0x01, k,    0x89, 0x01, 0x01, 0x8E, 0x01, c};
}

// Tag 86 holds only zeros here and names no password object, unlike a key file; the object
// receives a public key to verify with.
Bytes publicKeyObjectTemplate(uint8_t a, uint8_t c) {
    return {0x62, 0x2A, 0x82, 0x01, 0x11, 0x83, 0x02, 0x00, a,    0x86, 0x0A,
            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA5,
            0x15, 0x85, 0x01, 0x21, 0x86, 0x01, 0x08, 0x87, 0x01, a,    0x88,
            0x01, a,    0x89, 0x01, 0x01, 0x8B, 0x01, 0x00, 0x8E, 0x01, c};
}

// Descriptor 01 instead of 11 keeps these files out of usedKeyNumbers. The size is cut to two
// bytes, 0123 hex becoming 01 23, so the caller must refuse anything above 65535 first.
Bytes keyInfoTemplate(const Bytes& fileId, size_t size, uint8_t p) {
    return {0x62,
            0x13,
            0x80,
            0x02,
            static_cast<uint8_t>(size >> 8),
            static_cast<uint8_t>(size),
            0x82,
            0x01,
            0x01,
            0x83,
            0x02,
            fileId[0],
            fileId[1],
            0x86,
            0x06,
            p,
            0xFF,
            p,
            p,
            p,
            0xFF};
}

void addOldRecords(KeyStore& store, const Bytes& text) {
    tinyxml2::XMLDocument document;
    if (document.Parse(reinterpret_cast<const char*>(text.data()), text.size()) !=
        tinyxml2::XML_SUCCESS) {
        throw XMLParseError();
    }
    // The list has no single root: its records are siblings at the top level. Keys added before a
    // record that throws stay in the store.
    for (const auto* element = document.FirstChildElement(); element != nullptr;
         element = element->NextSiblingElement()) {
        store.addKey(std::make_shared<TokenKeyRecord>(*element));
    }
}

}  // namespace

// ---- old key lists ----

bool isWellShapedKeyList(const Bytes& text) {
    // A cheap test that tags balance, done before the XML parser sees the bytes. In <a><b/></a>
    // the depth goes 1, stays 1 for the empty element and returns to 0. Names are not compared, so
    // <a></b> passes here and is left to the parser.
    if (text.empty()) {
        return false;
    }
    char last = 0;
    uint16_t depth = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<char>(text[i]);
        switch (c) {
            case '<':
                if (last != 0 && last != '>') {
                    return false;
                }
                break;
            case '>':
                if (last == '>') {
                    return false;
                }
                // Only a '>' that follows '<' with no slash between them opens an element. A
                // declaration or an XML comment counts as an opening too, and since nothing closes
                // it, such a text is refused.
                if (last == '<') {
                    ++depth;
                }
                break;
            case '/': {
                if (last != '<') {
                    return false;
                }
                // The slash must touch '<' or '>'. One inside an attribute value, as in <a
                // u="x/y">, makes the whole list ill-shaped.
                const bool closingTag = i > 0 && text[i - 1] == '<';
                const bool emptyElement = i + 1 < text.size() && text[i + 1] == '>';
                if (closingTag) {
                    --depth;
                } else if (!emptyElement) {
                    return false;
                }
                break;
            }
            default:
                // Skips the assignment below, so last remembers the latest markup character and
                // not merely the previous byte.
                continue;
        }
        last = c;
    }
    // Characters after the final '>' do not change last, so trailing padding is accepted.
    return depth == 0 && last == '>';
}

Bytes decodeOldKeyList(const Bytes& content) {
    Bytes text = content;
    // Ten bytes are required although six are compared, since a shorter content cannot hold a gzip
    // header. Anything else is taken as plain text and judged by its shape.
    if (content.size() >= kGzipHeaderSize &&
        std::equal(kGzipStart.begin(), kGzipStart.end(), content.begin())) {
        text = utils::gzipDecompress(content);
    }
    if (!isWellShapedKeyList(text)) {
        return {};
    }
    // The terminating zero also makes a successful result non-empty, while an empty result means
    // that no list was recognised.
    text.push_back(0);
    return text;
}

// ---- construction ----

UMarv2Key::UMarv2Key(const std::string& readerName) : AbstractToken(readerName) {
    TraceScope trace("UMarv2Key::UMarv2Key");
    TokenConnectionGuard connection(this);
    // Either copy of the first list marks a prepared card; the backup alone is enough, as a
    // rewrite may have stopped between the two.
    if (!selectFile(dfFile(kFirstListA), true, apdu::kSelectByPath) &&
        !selectFile(dfFile(kBackupListA), true, apdu::kSelectByPath)) {
        throw DeviceNotInitialized();
    }
    // Presence of the PIN object is the only source of this flag at start; from here on it steers
    // login and the templates of new files.
    setHasPin(selectFile(dfFile(kPinReference), true, apdu::kSelectByPath));

    const Bytes information = deviceInformation(kSerialInformation);
    // The serial is the first seven bytes; an answer without them is not a
    // card this class can name.
    if (information.size() < kSerialSize) {
        throw apdu::CardNotFormatted();
    }
    Bytes serial(information.begin(), information.begin() + kSerialSize);
    const std::string lowerName = utils::toLower(readerName);
    if (readerNameHas(lowerName, "rutoken magistra")) {
        // This reader's serial is reordered before it becomes the token's identifier: 01 02 03 04
        // 05 06 07 turns into 05 04 03 02 01 07 06.
        serial = {serial[4], serial[3], serial[2], serial[1], serial[0], serial[6], serial[5]};
    }
    setId(utils::toHex(serial));

    const Bytes chip = findSimpleTlv(kChipTextTag, deviceInformation(kChipInformation), 0);
    const std::string chipText(chip.begin(), chip.end());
    setDeviceInfo({std::string(cryptotype::kUMarv2Key), chipText, chipVersion(chipText)});
}

// Repeats the request until checkDeviceInfo accepts the answer. After ten tries the last answer is
// returned even if it was not accepted, so callers have to check what they get.
Bytes UMarv2Key::deviceInformation(uint8_t p1) {
    Bytes answer;
    for (int i = 0; i < kInformationTries; ++i) {
        answer = executeCommand(apdu::Command(0x80, 0xFE, p1, 0x00, informationLe_), false).data();
        if (checkDeviceInfo(answer)) {
            break;
        }
    }
    return answer;
}

// Combines the reader's name with the first four characters of the chip text. A reader "feitian
// scr301" with a text starting ST23 gives 2; a reader in none of the rows gives 11 or 14.
int UMarv2Key::chipVersion(const std::string& chipText) const {
    struct Row {
        std::array<std::string_view, 2> words;
        int st19;
        int st23;
        // Result for a chip that is neither ST19 nor ST23; without a value such a chip ends in
        // UnknownDevice.
        std::optional<int> other;
    };
    static const std::array<Row, 3> kRows = {{
        {{"umarv2key", "quolt dorvel"}, 3, 4, std::nullopt},
        {{"ft scr2000", "feitian scr301"}, 1, 2, std::nullopt},
        {{"rutoken magistra", "rutoken magistra"}, 1, 1, 1},
    }};
    const std::string lowerName = utils::toLower(readerName());
    const std::string_view prefix = std::string_view(chipText).substr(0, 4);
    const auto pick = [&](int st19, int st23, std::optional<int> other) {
        if (prefix == "ST19") {
            return st19;
        }
        if (prefix == "ST23") {
            return st23;
        }
        if (other) {
            return *other;
        }
        throw UnknownDevice();
    };
    for (const Row& row : kRows) {
        if (readerNameHas(lowerName, row.words[0]) || readerNameHas(lowerName, row.words[1])) {
            return pick(row.st19, row.st23, row.other);
        }
    }
    return pick(11, 14, std::nullopt);
}

// Asks once, without the retries of deviceInformation, and returns the whole answer and not just
// the seven serial bytes.
Bytes UMarv2Key::serialData() {
    return executeCommand(apdu::Command(0x80, 0xFE, kSerialInformation, 0x00, informationLe_),
                          false)
        .data();
}

// The keys are the codes written into tag 8E of the key templates, so changing one would change
// the curve the card is asked to use.
std::map<uint8_t, std::string> UMarv2Key::paramSetMap() {
    return {{uint8_t{1}, std::string(oid::kGost3410_2001CryptoProBParamSet)},
            {uint8_t{2}, std::string(oid::kGost3410_2001CryptoProAParamSet)},
            {uint8_t{3}, std::string(oid::kGost3410_2001CryptoProCParamSet)},
            {uint8_t{4}, std::string(oid::kGost3410_2001TestParamSet)}};
}

// ---- PIN and passwords ----

void UMarv2Key::login(const std::u16string& pin) {
    // The transaction opens before the directory is selected, so that another program cannot move
    // the selection between the commands that follow.
    connect();
    beginTransaction();
    selectFile(kKeyDfPath, false, apdu::kSelectByPath);
    if (hasPin()) {
        verifyObjectPassword(kPinReference, pin);
    }
}

void UMarv2Key::logout() {
    endTransaction();
    disconnect();
}

// The card gets a hash of the password, never the text. A blocked object is reported as PinBlocked
// only for reference 7F; for a key's password the original exception goes on.
void UMarv2Key::verifyObjectPassword(uint8_t reference, const std::u16string& password) {
    const SecretBytes hash(makePasswordHash(password));
    try {
        executeCommand(apdu::Command(0x00, 0x20, 0x00, reference, hash.bytes()), false);
    } catch (const KeyBlocked&) {
        if (reference == kPinReference) {
            throw PinBlocked();
        }
        throw;
    }
}

// Sends the new hash alone, without the old one, so any right the card demands must have been
// obtained earlier in the session.
void UMarv2Key::changeObjectPassword(uint8_t reference, const std::u16string& password) {
    const SecretBytes hash(makePasswordHash(password));
    changeReferenceData(reference, hash.bytes());
}

// The password object sits one below the key: key 6 is opened through reference 5.
void UMarv2Key::verifyPassword(const Key& key, const std::u16string& password) {
    verifyObjectPassword(static_cast<uint8_t>(key->keyNumber() - 1), password);
}

void UMarv2Key::changePassword(const Key& key, const std::u16string& newPassword) {
    changeObjectPassword(static_cast<uint8_t>(key->keyNumber() - 1), newPassword);
}

// Leaves the key file current, which getPublicKeyImpl relies on because its command names no file.
void UMarv2Key::setKey(const Key& key, const std::u16string& password) {
    selectFile(kKeyDfPath, false, apdu::kSelectByPath);
    verifyPassword(key, password);
    selectFile(dfFile(key->keyNumber()), false, apdu::kSelectByPath);
}

void UMarv2Key::createPasswordObject(uint8_t fileLowByte) {
    createFile(passwordObjectTemplate(fileLowByte, hasPin() ? kPinReference : 0x00));
}

void UMarv2Key::changePin(const std::u16string& newPin) {
    TraceScope trace("UMarv2Key::changePin");
    TokenLoginGuard login(this);
    // Dropped only after the login that may need it, and before the change, so a failure midway
    // leaves no outdated PIN in the cache.
    forgetPin();
    if (hasPin()) {
        changeObjectPassword(kPinReference, newPin);
    } else {
        // hasPin() is still false here, so the PIN object itself is created with 0 in place of a
        // PIN reference.
        createPasswordObject(kPinReference);
        activateFile(fileIdOf(kPinReference));
        changeObjectPassword(kPinReference, newPin);
        // Verifying at once gives the session the new PIN's rights, which the rewriting below may
        // need. The flag must be set before that rewriting, because keyInfoTemplate gets its
        // access byte from it.
        verifyObjectPassword(kPinReference, newPin);
        setHasPin(true);
        reprotectKeyInfoFiles();
    }
    cachePin(newPin);
}

// ---- key numbers and key pairs ----

Bytes UMarv2Key::usedKeyNumbers() {
    selectFile(kKeyDfPath, false, apdu::kSelectByPath);
    Bytes used;
    walkCurrentDf([&](const Bytes& fcp) {
        const Bytes id = apdu::fcpFileId(fcp);
        if (apdu::fcpDescriptor(fcp) == kSecretObject && id.size() == 2) {
            // Rounds odd identifiers up, so password object 5 and key file 6 both report 6. A
            // password object left without its key still occupies the number; duplicates do no
            // harm to a search.
            used.push_back(static_cast<uint8_t>(id[1] + (id[1] & 1)));
        }
    });
    return used;
}

uint8_t UMarv2Key::allocateKeyNumber() {
    const Bytes used = usedKeyNumbers();
    for (unsigned k = kFirstKeyNumber; k <= kLastKeyNumber; k += 2) {
        if (std::find(used.begin(), used.end(), k) != used.end()) {
            continue;
        }
        try {
            // Creating the password object is what reserves the number. If the card refuses, the
            // next even number is tried.
            createPasswordObject(static_cast<uint8_t>(k - 1));
        } catch (const std::exception&) {
            continue;
        }
        if (k == kLastKeyNumber) {
            throw CardIsFull();
        }
        return static_cast<uint8_t>(k);
    }
    throw CardIsFull();
}

KeyStore::Key UMarv2Key::generateKeyPair(const std::string& alias, uint16_t systemId,
                                         const Algorithm& signAlgorithm,
                                         const std::string& paramsOid, const std::string&,
                                         const std::u16string& password) {
    TraceScope trace("UMarv2Key::generateKeyPair");
    if (!isGost2001Algorithm(signAlgorithm)) {
        throw UnsupportedAlgorithm(signAlgorithm.name());
    }
    // Looked up before allocateKeyNumber, which already creates an object on the card.
    const uint8_t code = findGost3410ParamsCode(paramsOid, paramSetMap());
    const uint8_t k = allocateKeyNumber();
    const auto r = static_cast<uint8_t>(k - 1);
    activateFile(fileIdOf(r));
    changeObjectPassword(r, password);
    createFile(keyFileTemplate(k, code));
    activateFile(fileIdOf(k));
    // The key file's access bytes refer to r, so the password is verified before the card is told
    // to generate the pair.
    verifyObjectPassword(r, password);

    SecretBytes seed(qs::getRandom(kRandomSeedSize));
    // The header is tied to the seed size: 20 hex is the 32 seed bytes, and 22 hex is those plus
    // the two bytes 94 20.
    Bytes data = {0xA6, 0x22, 0x94, 0x20};
    data.insert(data.end(), seed.bytes().begin(), seed.bytes().end());
    const SecretBytes command(std::move(data));
    executeCommand(apdu::Command(0x00, 0x46, 0x02, 0x00, command.bytes()), false);

    cacheKeyPassword(alias, password);
    return std::make_shared<TokenKeyRecord>(alias, systemId, 0, k, signAlgorithm, paramsOid,
                                            paramSetMap(), cryptoType());
}

void UMarv2Key::deleteKey(const Key& key) {
    TraceScope trace("UMarv2Key::deleteKey");
    TokenLoginGuard login(this);
    const uint8_t k = key->keyNumber();
    // Has to precede the deletions: once object k-1 is gone there is nothing left to verify
    // against.
    verifyObjectPassword(static_cast<uint8_t>(k - 1), getKeyPassword(key->alias()));
    deleteFile(fileIdOf(static_cast<uint8_t>(k - 1)), false);
    forgetKeyPassword(key->alias());
    deleteFile(fileIdOf(k), false);
    const Bytes record = {kKeyRecordPrefix, k};
    if (selectFile(apdu::filePath(kKeyDfPath, record), true, apdu::kSelectByPath)) {
        // The selection above made the record itself current; the directory must be current again
        // for a deletion by bare identifier.
        selectFile(kKeyDfPath, false, apdu::kSelectByPath);
        deleteFile(record, false);
    }
    updateKeysInfoImpl();
}

// ---- signing ----

void UMarv2Key::restoreSecurityEnvironment() {
    // The qualifier is needed because the member of the same name hides the free function.
    apdu::restoreSecurityEnvironment(*this);
}

// Starts from the restored environment so that settings of an earlier operation do not mix with
// this key's.
void UMarv2Key::setSecurityEnvironment(uint8_t keyNumber, bool publicKey) {
    restoreSecurityEnvironment();
    apdu::setKeyEnvironment(*this, keyNumber, publicKey);
}

void UMarv2Key::setHashEnvironment(bool onCard) {
    constexpr uint8_t kCardHashing = 0x02;
    apdu::setHashEnvironment(*this, onCard ? kCardHashing : 0);
}

// Ignores the key and the algorithm: the security environment must already name the key. The hash
// goes to the card with its bytes reversed.
Bytes UMarv2Key::signHash(const Key&, const Bytes& hash, const Algorithm&) {
    const Bytes reversed(hash.rbegin(), hash.rend());
    // Each half of the card's answer runs the other way from ours.
    return utils::reverseHalves(
        executeCommand(apdu::Command(0x00, 0x2A, 0x9E, 0x9A, reversed), false).data());
}

// Reads the public key of the current file and ignores its argument, which lets loadPublicKey pass
// nullptr.
Bytes UMarv2Key::getPublicKeyImpl(const Key&) {
    return executeCommand(apdu::Command(0x00, 0x46, 0x01, 0x00), false).data();
}

bool UMarv2Key::verifySign(const Bytes& data, const Bytes& signature, const Bytes& publicKey,
                           const Algorithm& signAlgorithm, const std::string& paramsOid,
                           bool isUMarv) {
    TraceScope trace("UMarv2Key::verifySign");
    // Hashing and the check of the request's shape come before the login, so a malformed signature
    // returns false without any card traffic.
    const Bytes hash = digest(data, findDigestAlgorithmBySignAlgorithm(signAlgorithm), false,
                              gost3411ParamsOid(isUMarv));
    const Bytes cardSignature = utils::reverseHalves(signature);
    const Bytes request = apdu::verificationData(hash, cardSignature);
    if (request.empty()) {
        return false;
    }
    TokenLoginGuard login(this);
    const uint8_t code = findGost3410ParamsCode(paramsOid, paramSetMap());
    const uint8_t reference = loadPublicKey(publicKey, code);
    // Declared after the login guard and therefore destroyed first, while the login is still in
    // force.
    SecurityEnvironmentGuard environment(this, reference, true);
    try {
        executeCommand(apdu::Command(0x00, 0x2A, 0x00, 0xA8, request), false);
    } catch (const AccessDenied&) {
        return false;
    }
    return true;
}

// Returns the number of a scratch object for the key, reusing one that already holds it to spare a
// deletion and a creation. Missing objects are filled first; an existing one is replaced only if
// both were present and neither matched.
uint8_t UMarv2Key::loadPublicKey(const Bytes& publicKey, uint8_t paramsCode) {
    const auto create = [&](uint8_t object) {
        createFile(publicKeyObjectTemplate(object, paramsCode));
        activateFile(fileIdOf(object));
        changeReferenceData(0x00, publicKey);
    };
    const auto holds = [&](uint8_t object) {
        // Any failure to select or read counts as "does not hold the key", so the search goes on.
        try {
            selectFile(fileIdOf(object), false, kSelectInDf);
            return getPublicKeyImpl(nullptr) == publicKey;
        } catch (const std::exception&) {
            return false;
        }
    };
    selectFile(kKeyDfPath, true, apdu::kSelectByPath);
    std::optional<uint8_t> created;
    for (const uint8_t object : {kFirstScratch, kSecondScratch}) {
        if (!selectFile(fileIdOf(object), true, kSelectInDf)) {
            // If both objects are missing, both receive the key and created ends as 7E, yet the
            // check below normally returns 7D.
            create(object);
            created = object;
        }
    }
    if (holds(kFirstScratch)) {
        return kFirstScratch;
    }
    if (created) {
        return *created;
    }
    if (holds(kSecondScratch)) {
        return kSecondScratch;
    }
    // A random low bit picks the victim, 1 for 7D and 0 for 7E, so replacements are spread over
    // both objects.
    const uint8_t replaced = (qs::getRandom(1).at(0) & 1) != 0 ? kFirstScratch : kSecondScratch;
    deleteFile(fileIdOf(replaced), true);
    create(replaced);
    selectFile(fileIdOf(replaced), false, kSelectInDf);
    return replaced;
}

// ---- key information ----

void UMarv2Key::writeKeyInfoFile(const Bytes& fileId, const Bytes& data) {
    TraceScope trace("UMarv2Key::writeKeyInfoFile");
    // The size travels in two bytes: refuse before the old file is gone.
    if (data.size() > TokenFileCommands::kMaxTransfer) {
        throw std::invalid_argument("Размер данных для записи не должен превышать 65535 байт");
    }
    // An existing file is deleted and created anew, because its size and access bytes are set by
    // the template at creation.
    if (selectFile(apdu::filePath(kKeyDfPath, fileId), true, apdu::kSelectByPath)) {
        selectFile(kKeyDfPath, false, apdu::kSelectByPath);
        deleteFile(fileId, false);
    }
    createFile(keyInfoTemplate(fileId, data.size(), hasPin() ? kPinReference : 0x00));
    // The file just created is the current one, and writeBinaryData, which takes no identifier,
    // fills it. Empty data gives a file of size 0 and no write.
    activateFile(fileId);
    writeBinaryData(data);
}

void UMarv2Key::updateKeysInfoImpl() {
    readKeyInfo(nullptr, nullptr, nullptr);
}

void UMarv2Key::readKeyInfo(std::map<uint8_t, Bytes>* records, OldList* firstList,
                            OldList* secondList) {
    TraceScope trace("UMarv2Key::readKeyInfo");
    // Rebuilds the key list from nothing and, if asked, hands out the raw contents for rewriting.
    // D001 must be current on entry, since the walk covers the current directory.
    clearKeys();
    if (records != nullptr) {
        records->clear();
    }
    walkCurrentDf([&](const Bytes& fcp) {
        const Bytes id = apdu::fcpFileId(fcp);
        if (id.size() != 2 || id[0] != kKeyRecordPrefix) {
            return;
        }
        // The walk's own SELECT has made this record current, so it can be read without another
        // selection.
        const Bytes bytes = readBinaryData(apdu::fcpSize(fcp));
        if (records != nullptr) {
            (*records)[id[1]] = bytes;
        }
        addKeyToList(id[1], bytes, true, true, true);
    });
    try {
        // The raw list is handed out before its text is parsed, so a list that fails to parse can
        // still be rewritten unchanged. If this part throws, the second list is not read and the
        // caller's initial value for it stays.
        OldList first{};
        const Bytes firstText = readOldKeyInfo(kFirstListA, kBackupListA, &first);
        if (firstList != nullptr) {
            *firstList = first;
        }
        if (!firstText.empty()) {
            addOldRecords(*this, firstText);
        }
        OldList second{};
        const Bytes secondText = readOldKeyInfo(kFirstListB, kBackupListB, &second);
        if (secondList != nullptr) {
            *secondList = second;
        }
        if (!secondText.empty()) {
            addOldRecords(*this, secondText);
        }
    } catch (const std::exception&) {
        // Old lists are a courtesy: whatever was read so far stays.
    }
}

Bytes UMarv2Key::readWholeFile(uint16_t fileId) {
    const Bytes fcp = getFileMeta(dfFile(fileId), apdu::kSelectByPath);
    if (fcp.empty()) {
        return {};
    }
    return readBinaryData(apdu::fcpSize(fcp));
}

// Tests by selecting, so an existing file becomes the current one as a side effect.
bool UMarv2Key::fileExists(uint16_t fileId) {
    return selectFile(dfFile(fileId), true, apdu::kSelectByPath);
}

Bytes UMarv2Key::readOldKeyInfo(uint16_t firstFile, uint16_t secondFile, OldList* raw) {
    if (raw != nullptr) {
        *raw = OldList{{}, false};
    }
    // The backup is tried first. If it does not decode, the first file is used when it does, or
    // when the backup is empty; if both are unreadable, the backup's raw bytes are kept.
    const Bytes backup = readWholeFile(secondFile);
    Bytes text = decodeOldKeyList(backup);
    Bytes used = backup;
    if (text.empty()) {
        const Bytes first = readWholeFile(firstFile);
        text = decodeOldKeyList(first);
        if (!text.empty() || used.empty()) {
            used = first;
        }
    }
    if (raw != nullptr) {
        *raw = OldList{used, true};
    }
    return text;
}

void UMarv2Key::reprotectKeyInfoFiles() {
    TraceScope trace("UMarv2Key::reprotectKeyInfoFiles");
    std::map<uint8_t, Bytes> records;
    OldList firstList{{}, false};
    OldList secondList{{}, false};
    // Everything is read into memory first, since each rewrite deletes the file it replaces. The
    // flags start as false so that a list never reached is not touched.
    readKeyInfo(&records, &firstList, &secondList);
    rewriteOldKeyInfo(firstList, kFirstListA, kBackupListA);
    rewriteOldKeyInfo(secondList, kFirstListB, kBackupListB);
    for (const auto& [k, bytes] : records) {
        writeKeyInfoFile(Bytes{kKeyRecordPrefix, k}, bytes);
    }
    updateKeysInfoImpl();
}

void UMarv2Key::rewriteOldKeyInfo(const OldList& list, uint16_t firstFile, uint16_t secondFile) {
    // A list that could not be read, or that held nothing, stays as it is.
    if (!list.readable || list.raw.empty()) {
        return;
    }
    // Keeps one copy on the card at every step. With only A001 present, it is copied to A002, A001
    // is replaced and read back, and A002 is then deleted; if the read differs, A002 stays.
    bool backup = fileExists(secondFile);
    if (!backup && fileExists(firstFile)) {
        writeKeyInfoFile(fileIdOf(secondFile), readWholeFile(firstFile));
        backup = true;
    }
    writeKeyInfoFile(fileIdOf(firstFile), list.raw);
    // The reader prefers the backup copy, so it goes only once the new first
    // copy is known to hold the list.
    if (backup && readWholeFile(firstFile) == list.raw) {
        selectFile(kKeyDfPath, false, apdu::kSelectByPath);
        deleteFile(fileIdOf(secondFile), false);
    }
}

// ---- what the token does not keep ----

Bytes UMarv2Key::importUserCertificate(const Key&, const Bytes&) {
    // The certificate operations from here on throw without sending a command, so callers must
    // expect an exception and not an empty result.
    throw FunctionNotImplemented();
}

void UMarv2Key::deleteUserCertificate(const Key&) {
    throw FunctionNotImplemented();
}

Bytes UMarv2Key::importCertificate(const Bytes&, int32_t) {
    throw FunctionNotImplemented();
}

void UMarv2Key::deleteCertificate(const Bytes&, int32_t) {
    throw FunctionNotImplemented();
}

std::vector<SignedData> UMarv2Key::signByCert(const X509&, const std::vector<pkcs9::Attributes>&,
                                              bool) {
    throw FunctionNotImplemented();
}

KeyStore::Key UMarv2Key::findKeyByCertificate(const Bytes&, bool) {
    throw FunctionNotImplemented();
}

X509 UMarv2Key::findCertificateByKey(const Key&) {
    throw FunctionNotImplemented();
}

// Throws even for a plain listing, so code that goes through several tokens has to catch this.
std::vector<X509> UMarv2Key::certificateList(int32_t) {
    throw FunctionNotImplemented();
}
