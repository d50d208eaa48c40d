/*
 * Simulates a smart card that keeps a tree of files and answers APDUs, with keys, signatures and
 * key agreement computed by OpenSSL's GOST engine. transmit records a command, tries the canned
 * answers, serves GET RESPONSE from pending_, and otherwise hands it to process, whose result
 * withChaining may split. The handlers share current_ (the selected file), verified_ (the PINs
 * presented) and signingKey_, so a caller selects a file, verifies a PIN or sets the security
 * environment before the commands that depend on it. The other public methods prepare the card or
 * look at its state under the same mutex.
 */
#include "pki/crypto/gost_engine_peer.h"

#include "tests/cards/kamvo_card.h"

#include <openssl/bn.h>
#include <openssl/ec.h>

#include <algorithm>
#include <random>
#include <stdexcept>

#include "common/hex.h"
#include "pki/der.h"

namespace cards {
namespace {

// ISO 7816-4 status words, sent high byte first by status and withStatus.
enum : uint16_t {
    kOk = 0x9000,
    kWrongLength = 0x6700,
    kSecurityNotSatisfied = 0x6982,
    kBlocked = 0x6983,
    kConditionsNotSatisfied = 0x6985,
    kWrongData = 0x6A80,
    kFileNotFound = 0x6A82,
    kReferenceNotFound = 0x6A88,
    kFileExists = 0x6A89,
    kWrongP1P2 = 0x6A86,
    kWrongOffset = 0x6B00,
    kUnknownInstruction = 0x6D00,
};

// These numbers are the P2 of VERIFY and CHANGE REFERENCE DATA, the keys of pins_, tries_ and
// verified_, and also the ids of the two PIN files in the key DF.
constexpr uint8_t kUserReference = 0x05;
constexpr uint8_t kSoReference = 0x07;
// A counter at this value also means "no failed try": verify then answers an empty VERIFY with
// 9000 instead of 63Cx.
constexpr int kMaxTries = 10;
// Life cycle bytes, reported under tag 8A of the FCP. A file made by createFile starts as kCreated
// and becomes kActive only through activateFile.
constexpr uint8_t kActive = 0x05;
constexpr uint8_t kDeactivated = 0x04;
constexpr uint8_t kCreated = 0x01;
constexpr uint16_t kMasterFid = 0x3F00;
constexpr uint16_t kKeyDfFid = 0x051F;
constexpr uint16_t kObjectDfFid = 0xBF11;
constexpr uint16_t kFlagFileFid = 0xC007;

Bytes status(uint16_t sw) {
    return {static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw)};
}

Bytes withStatus(Bytes data, uint16_t sw) {
    data.push_back(static_cast<uint8_t>(sw >> 8));
    data.push_back(static_cast<uint8_t>(sw));
    return data;
}

Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

Bytes template62(const Bytes& body) {
    return Tlv(0x62, body).encode();
}

Bytes be16(uint16_t value) {
    return {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

// Deleter for the shared_ptr: EVP_PKEY is an opaque type, so it has to be released through OpenSSL
// and not with delete.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// The engine's key type and parameter-set name of an algorithm byte; an
// unknown byte gives a null name.
struct KeyKind {
    // nid and paramset go to the engine as they are; part is the length in bytes of one
    // coordinate, so a public key takes 2 * part bytes.
    int nid;
    const char* paramset;
    size_t part;
};

KeyKind keyKindOf(uint8_t algorithm) {
    switch (algorithm) {
        // Two algorithm bytes share set B, so the byte cannot be recovered from the set; the key
        // file therefore keeps the byte itself.
        case 0x00:
        case 0x01:
            return {NID_id_GostR3410_2012_256, "B", 32};
        case 0x02:
            return {NID_id_GostR3410_2012_256, "A", 32};
        case 0x03:
            return {NID_id_GostR3410_2012_256, "C", 32};
        case 0x05:
            return {NID_id_GostR3410_2012_256, "TCA", 32};
        case 0x09:
            return {NID_id_GostR3410_2012_512, "A", 64};
        case 0x0A:
            return {NID_id_GostR3410_2012_512, "B", 64};
        case 0x0B:
            return {NID_id_GostR3410_2012_512, "C", 64};
        default:
            return {0, nullptr, 0};
    }
}

// Returns null on any engine failure, which the callers answer with 6F00. kind.paramset must not
// be null here; generateKey checks it before the call.
std::shared_ptr<EVP_PKEY> generatePkey(const KeyKind& kind) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(kind.nid, gostpeer::engine());
    EVP_PKEY* key = nullptr;
    // The order is fixed: the parameter set can only be given after keygen_init and must be there
    // before the key is generated. The && chain stops at the first step that fails.
    const bool ok = ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 &&
                    EVP_PKEY_CTX_ctrl_str(ctx, "paramset", kind.paramset) > 0 &&
                    EVP_PKEY_keygen(ctx, &key) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return std::shared_ptr<EVP_PKEY>(key, PkeyFree());
}

// Gives X then Y, big-endian, each exactly part bytes long: 64 bytes for a 256-bit key, 128 for a
// 512-bit one.
Bytes publicPointOf(EVP_PKEY* key, size_t part) {
    // get0 lends the EC_KEY inside the EVP_PKEY; it stays owned by the key and must not be freed
    // here.
    const auto* ec = static_cast<const EC_KEY*>(EVP_PKEY_get0(key));
    BIGNUM* x = BN_new();
    BIGNUM* y = BN_new();
    EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ec), EC_KEY_get0_public_key(ec), x, y,
                                    nullptr);
    Bytes out(2 * part);
    // The padded form keeps leading zeros. Without it an X of 31 significant bytes would be
    // written one byte too far left and read back as another number.
    BN_bn2binpad(x, out.data(), static_cast<int>(part));
    BN_bn2binpad(y, out.data() + part, static_cast<int>(part));
    BN_free(x);
    BN_free(y);
    return out;
}

}  // namespace

// A node of the card's file tree, either a DF (directory) or a file with content, a PIN or a key.
// A node owns its children; parent and current_ are plain pointers into the tree, which stay valid
// while other files are added because each node is a separate heap object.
struct KamvoCard::File {
    uint16_t fid = 0;
    bool df = false;
    Bytes name;
    // The handlers test single positions of this string: byte 3 equal to 05 makes readBinary ask
    // for a PIN, byte 7 equal to 05 makes computeSignature ask for the user PIN.
    Bytes securityAttributes;
    Bytes proprietary;  // the A5 template's body
    uint8_t descriptor = 0x01;
    uint8_t lifeCycle = kActive;
    Bytes content;
    // The declared size, which bounds updateBinary and is reported in the FCP. It is kept apart
    // from content.size(), since content may be shorter.
    size_t size = 0;
    std::optional<Bytes> fcp;  // answered as it is when set
    bool undeletable = false;
    // Null for a key file that was put there by addKeyFile and never generated; signing, agreement
    // and setPrivateKey refuse such a file.
    std::shared_ptr<EVP_PKEY> keyPair;
    Bytes publicKey;
    // The low four bits of P1 at generation, or -1 while there is no key. It is set together with
    // keyPair, so a file with a pair has a valid algorithm.
    int algorithm = -1;
    File* parent = nullptr;
    std::vector<std::unique_ptr<File>> children;

    // Looks at direct children only, and the first match wins. Null when there is none.
    File* child(uint16_t id) const {
        for (const auto& c : children) {
            if (c->fid == id) {
                return c.get();
            }
        }
        return nullptr;
    }
    // Sets the parent link before taking ownership, so selection of the parent and currentDf work
    // for the new node. Children keep the order of adding, which is the order SELECT first/next
    // walks them in.
    File& add(std::unique_ptr<File> file) {
        file->parent = this;
        children.push_back(std::move(file));
        return *children.back();
    }
};

Bytes kamvoAtr() {
    return utils::fromHex("3B9E96008031C0654D5300000072F7418107");
}

// Builds the initial tree: the key DF with its two PIN files right under the master file, and the
// object DF either beside it or inside an extra DF with the id nestUnder. Mode 1 also gets a file
// for the PIN-changed flag; mode 0 keeps that flag outside the tree.
KamvoCard::KamvoCard(int mode, std::optional<uint16_t> nestUnder)
    : mode_(mode), atr_(kamvoAtr()), master_(std::make_unique<File>()) {
    master_->fid = kMasterFid;
    master_->df = true;
    current_ = master_.get();

    auto keyDf = std::make_unique<File>();
    keyDf->fid = kKeyDfFid;
    keyDf->df = true;
    keyDf->name = bytesOf("MSKeyDF");
    keyDf->securityAttributes = utils::fromHex("FFFF02FFD1");
    keyDf->proprietary = utils::fromHex("8A0101");
    File& keys = master_->add(std::move(keyDf));
    auto userPin = std::make_unique<File>();
    userPin->fid = 0x0005;
    userPin->descriptor = 0x11;
    userPin->securityAttributes = utils::fromHex("FFFFFF00020606FFFFFF");
    userPin->proprietary = utils::fromHex("87010589010A");
    keys.add(std::move(userPin));
    auto soPin = std::make_unique<File>();
    soPin->fid = 0x0007;
    soPin->descriptor = 0x11;
    soPin->securityAttributes = utils::fromHex("FFFFFF000207FFFFFFFF");
    soPin->proprietary = utils::fromHex("870107");
    keys.add(std::move(soPin));

    File* objectParent = master_.get();
    if (nestUnder) {
        auto between = std::make_unique<File>();
        between->fid = *nestUnder;
        between->df = true;
        between->securityAttributes = utils::fromHex("FFFF02FFFF");
        objectParent = &master_->add(std::move(between));
    }
    auto objects = std::make_unique<File>();
    objects->fid = kObjectDfFid;
    objects->df = true;
    objects->name = bytesOf("QUOKCS11");
    // The two modes differ in the access bytes of the object DF, which the card only reports; the
    // handlers do not check them when files are created.
    objects->securityAttributes = utils::fromHex(mode == 0 ? "FFFF020505" : "FFFFFFFF05");
    objects->proprietary = utils::fromHex("8A0101");
    File& objectDfFile = objectParent->add(std::move(objects));
    if (mode == 1) {
        auto flag = std::make_unique<File>();
        flag->fid = kFlagFileFid;
        // Byte 3 is 05, so reading this file needs a verified PIN, unlike the files of
        // addObjectFile, which have 00 there.
        flag->securityAttributes = utils::fromHex("05FF050505FF");
        flag->content = {flag_};
        // updateBinary refuses to write past size, so the flag stays a single byte.
        flag->size = 1;
        flag->undeletable = true;
        objectDfFile.add(std::move(flag));
    }
    // Needs mode_ to be set already, since referenceData stores the PIN differently in each mode.
    setUserPin("12345678");
    setSoPin("87654321");
    tries_[kUserReference] = kMaxTries;
    tries_[kSoReference] = kMaxTries;
    serial_ = bytesOf("KMV000000042");
    tokenData_.clear();
    Tlv(0x80, bytesOf("MS_KEY K")).appendTo(tokenData_);
    Tlv(0x81, bytesOf("Kamvo token")).appendTo(tokenData_);
    Tlv(0x82, bytesOf("KAMVO")).appendTo(tokenData_);
    Tlv(0x83, {0x02, 0x00}).appendTo(tokenData_);
}

// Defined here, where File is a complete type, as the owning pointer to the tree must be able to
// destroy it.
KamvoCard::~KamvoCard() = default;

Bytes KamvoCard::atr() const {
    std::lock_guard lock(mutex_);
    return atr_;
}

void KamvoCard::setAtr(Bytes atr) {
    std::lock_guard lock(mutex_);
    atr_ = std::move(atr);
}

// What a power cycle or reset loses: verified PINs, the selected file and the rest of a chained
// answer. Files, PINs and try counters stay, so a reset does not give new tries. The callers hold
// the mutex.
void KamvoCard::clearSecurityState() {
    verified_.clear();
    current_ = master_.get();
    pending_.clear();
}

void KamvoCard::powerOn() {
    std::lock_guard lock(mutex_);
    clearSecurityState();
}

void KamvoCard::powerOff() {
    std::lock_guard lock(mutex_);
    clearSecurityState();
}

void KamvoCard::reset() {
    std::lock_guard lock(mutex_);
    // Only reset is counted; powerOn and powerOff clear the same state without touching the
    // counter.
    ++resets_;
    clearSecurityState();
}

// The eight bytes that VERIFY must carry for a PIN. In mode 1 a PIN of exactly eight characters is
// used as it is; in other cases the PIN is hashed.
Bytes KamvoCard::referenceData(const std::string& pin) const {
    if (mode_ == 1 && pin.size() == 8) {
        return bytesOf(pin);
    }
    Bytes hash = gostpeer::digest(NID_id_GostR3411_2012_256, bytesOf(pin));
    // Reversing first and then cutting keeps the last eight bytes of the digest, last one first:
    // of d0 to d31 this gives d31, d30, down to d24.
    std::reverse(hash.begin(), hash.end());
    hash.resize(8);
    return hash;
}

void KamvoCard::setUserPin(const std::string& pin) {
    std::lock_guard lock(mutex_);
    // Replaces only the stored value; the try counter and an already verified state stay as they
    // were.
    pins_[kUserReference] = referenceData(pin);
}

void KamvoCard::setSoPin(const std::string& pin) {
    std::lock_guard lock(mutex_);
    pins_[kSoReference] = referenceData(pin);
}

void KamvoCard::setTries(uint8_t reference, int tries) {
    std::lock_guard lock(mutex_);
    tries_[reference] = tries;
}

int KamvoCard::tries(uint8_t reference) const {
    std::lock_guard lock(mutex_);
    // Throws std::out_of_range for a reference that has no counter.
    return tries_.at(reference);
}

// Takes the mutex itself, although the command handlers call it while transmit already holds it.
bool KamvoCard::verified(uint8_t reference) const {
    std::lock_guard lock(mutex_);
    const auto it = verified_.find(reference);
    return it != verified_.end() && it->second;
}

uint8_t KamvoCard::pinChangedFlag() const {
    std::lock_guard lock(mutex_);
    // In mode 1 the host changes the flag by writing the file with UPDATE BINARY, so the file's
    // content is the current value and not flag_.
    if (mode_ == 1) {
        const File* flag = objectDf() != nullptr ? objectDf()->child(kFlagFileFid) : nullptr;
        return flag != nullptr && !flag->content.empty() ? flag->content[0] : 0;
    }
    return flag_;
}

void KamvoCard::setPinChangedFlag(uint8_t value) {
    std::lock_guard lock(mutex_);
    flag_ = value;
    // Mode 0 has no such file after construction, so there only flag_ changes. In mode 1 both are
    // set, to keep them equal.
    if (File* flag = objectDf() != nullptr ? objectDf()->child(kFlagFileFid) : nullptr) {
        flag->content = {value};
    }
}

void KamvoCard::setSerial(const std::string& serial) {
    std::lock_guard lock(mutex_);
    serial_ = bytesOf(serial);
}

void KamvoCard::setTokenData(const Bytes& tlv) {
    std::lock_guard lock(mutex_);
    tokenData_ = tlv;
}

void KamvoCard::setMemory(uint16_t total, uint16_t free) {
    std::lock_guard lock(mutex_);
    totalMemory_ = total;
    freeMemory_ = free;
}

void KamvoCard::setFcp(const std::vector<uint16_t>& path, const Bytes& fcp) {
    std::lock_guard lock(mutex_);
    // A path that leads nowhere is ignored without an error. The given bytes later replace the
    // whole FCP that fcpOf would build, so they need their own outer template.
    if (File* file = find(path)) {
        file->fcp = fcp;
    }
}

void KamvoCard::addKeyFile(int index) {
    std::lock_guard lock(mutex_);
    auto key = std::make_unique<File>();
    // Key index n is the file id n + 8 wherever a key is named by index: index 0 is file 0008.
    key->fid = static_cast<uint16_t>(index + 8);
    key->descriptor = 0x11;
    key->securityAttributes = utils::fromHex("FF06FF05FFFFFF0500FF");
    key->size = 0x40;
    const uint8_t id = static_cast<uint8_t>(index + 8);
    // The same list of one-byte entries that generateKey builds, here with algorithm 0, usage 08
    // and the file id in 87 and 88. No key pair is made, so reading the public key of this file
    // gives 6985.
    key->proprietary = {0x8B, 0x01, 0x01, 0x85, 0x01, 0x21, 0x8E, 0x01, 0x00, 0x86, 0x01,
                        0x08, 0x87, 0x01, id,   0x88, 0x01, id,   0x89, 0x01, 0x03};
    keyDf()->add(std::move(key));
}

bool KamvoCard::keyFileActive(int index) const {
    std::lock_guard lock(mutex_);
    const File* key = keyDf()->child(static_cast<uint16_t>(index + 8));
    return key != nullptr && key->lifeCycle == kActive;
}

void KamvoCard::addObjectFile(uint16_t fid, const Bytes& content) {
    std::lock_guard lock(mutex_);
    auto file = std::make_unique<File>();
    file->fid = fid;
    // Byte 3 is 00, so readBinary gives the content without a PIN; writing and deleting still need
    // one.
    file->securityAttributes = utils::fromHex("05FF050005FF");
    file->content = content;
    file->size = content.size();
    objectDf()->add(std::move(file));
}

bool KamvoCard::hasObjectFile(uint16_t fid) const {
    std::lock_guard lock(mutex_);
    return objectDf()->child(fid) != nullptr;
}

Bytes KamvoCard::objectFileContent(uint16_t fid) const {
    std::lock_guard lock(mutex_);
    const File* file = objectDf()->child(fid);
    // An absent file and an empty one both give an empty result; hasObjectFile tells them apart.
    return file != nullptr ? file->content : Bytes{};
}

Bytes KamvoCard::objectFileSecurityAttributes(uint16_t fid) const {
    std::lock_guard lock(mutex_);
    const File* file = objectDf()->child(fid);
    return file != nullptr ? file->securityAttributes : Bytes{};
}

Bytes KamvoCard::publicKey(int index) const {
    std::lock_guard lock(mutex_);
    const File* key = keyDf()->child(static_cast<uint16_t>(index + 8));
    return key != nullptr ? key->publicKey : Bytes{};
}

int KamvoCard::keyAlgorithm(int index) const {
    std::lock_guard lock(mutex_);
    const File* key = keyDf()->child(static_cast<uint16_t>(index + 8));
    return key != nullptr ? key->algorithm : -1;
}

// Puts a known private key (big-endian) into a key file that was generated before, so a test can
// get repeatable key values. The pair's parameter set is kept.
void KamvoCard::setPrivateKey(int index, const Bytes& scalar) {
    std::lock_guard lock(mutex_);
    File* key = keyDf()->child(static_cast<uint16_t>(index + 8));
    if (key == nullptr || key->keyPair == nullptr) {
        throw std::invalid_argument("no generated key at this index");
    }
    auto* ec = static_cast<EC_KEY*>(EVP_PKEY_get0(key->keyPair.get()));
    const EC_GROUP* group = EC_KEY_get0_group(ec);
    BIGNUM* d = BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr);
    EC_POINT* q = EC_POINT_new(group);
    // With these arguments EC_POINT_mul computes d times the generator, the matching public point.
    // Both halves are replaced, as a pair with an old public point would give signatures that do
    // not verify against it.
    const bool ok = EC_POINT_mul(group, q, d, nullptr, nullptr, nullptr) == 1 &&
                    EC_KEY_set_private_key(ec, d) == 1 && EC_KEY_set_public_key(ec, q) == 1;
    EC_POINT_free(q);
    BN_free(d);
    if (!ok) {
        throw std::invalid_argument("not a private key of the key's set");
    }
    // The copy that READ PUBLIC KEY answers from has to follow the new pair.
    key->publicKey =
        publicPointOf(key->keyPair.get(), keyKindOf(static_cast<uint8_t>(key->algorithm)).part);
}

// 80 76 P1 fid-low Lc 00 fid 05 00 [derive extras]: P1 is 80 (A0 to
// derive) plus 40 private plus 10 sign plus the algorithm byte.
Bytes KamvoCard::generateKey(uint8_t p1, uint8_t p2, const Bytes& data) {
    if (!verified(kUserReference)) {
        return status(kSecurityNotSatisfied);
    }
    // For example P1 D2 is 80 + 40 + 10 + 02: a private signing key with algorithm 02, which is
    // set A of 256 bits.
    const uint8_t algorithm = p1 & 0x0F;
    const KeyKind kind = keyKindOf(algorithm);
    if (kind.paramset == nullptr || (p1 & 0x80) == 0) {
        return status(kWrongP1P2);
    }
    const bool derive = (p1 & 0x20) != 0;
    const bool sign = (p1 & 0x10) != 0;
    // The size test comes first, so the later indexes are in range. The id has to agree in P2 and
    // in the data, and 08 to 76 keeps the new file clear of the PIN files 05 and 07.
    if (data.size() != (derive ? 0x0Au : 0x04u) || data[0] != 0x00 || data[1] != p2 || p2 < 0x08 ||
        p2 > 0x76) {
        return status(kWrongData);
    }
    // Made before the old file is removed, so a failure of the engine leaves the existing key in
    // place.
    auto pair = generatePkey(kind);
    if (pair == nullptr) {
        return status(0x6F00);
    }
    File* keys = keyDf();
    auto& siblings = keys->children;
    // Generating on a used id replaces that key file. current_ may point to the file erased here;
    // it is set to the new file below, before anything can use it.
    siblings.erase(std::remove_if(siblings.begin(), siblings.end(),
                                  [&](const auto& f) { return f->fid == p2; }),
                   siblings.end());
    auto key = std::make_unique<File>();
    key->fid = p2;
    key->descriptor = 0x11;
    key->securityAttributes =
        utils::fromHex((p1 & 0x40) != 0 ? "FF06FF05FFFFFF0500FF" : "FF06FF05FFFFFF0000FF");
    // 96 bytes for a 256-bit key and 160 for a 512-bit one.
    key->size = 2 * kind.part + 0x20;
    // A key for both uses gets 28, a signing key 08, a derive-only key 20.
    const uint8_t usage = static_cast<uint8_t>((derive ? 0x20 : 0) | (sign ? 0x08 : 0));
    key->proprietary = {0x8B,  0x01, 0x01, 0x85, 0x01, 0x21, 0x8E, 0x01, algorithm, 0x86, 0x01,
                        usage, 0x87, 0x01, p2,   0x88, 0x01, p2,   0x89, 0x01,      0x03};
    // Must be read before the pair is moved into the file on the next line.
    key->publicKey = publicPointOf(pair.get(), kind.part);
    key->keyPair = std::move(pair);
    key->algorithm = algorithm;
    current_ = &keys->add(std::move(key));
    return status(kOk);
}

// 80 50 01 fid-low Lc X Y UKM Le: VKO_GOSTR3410_2012_256 of a key file with
// the peer's point (X and Y big-endian) and the UKM (reversed: the engine
// takes it little-endian, as PKCS#11 callers give it); 32 bytes. A UKM of
// KEG's length (24 bytes for a 256-bit key, 16 for a 512-bit one) gives
// KEG instead, 64 bytes, which the engine computes for a 32-byte UKM.
Bytes KamvoCard::agreeKey(uint8_t p1, uint8_t p2, const Bytes& data) {
    if (!verified(kUserReference)) {
        return status(kSecurityNotSatisfied);
    }
    if (p1 != 0x01) {
        return status(kWrongP1P2);
    }
    const File* key = keyDf()->child(p2);
    if (key == nullptr || key->keyPair == nullptr) {
        return status(kFileNotFound);
    }
    const KeyKind kind = keyKindOf(static_cast<uint8_t>(key->algorithm));
    // At least one byte of UKM has to follow the point: for a 256-bit key 64 bytes are too few and
    // 65 pass.
    if (data.size() <= 2 * kind.part) {
        return status(kWrongLength);
    }
    Bytes ukm(data.begin() + static_cast<std::ptrdiff_t>(2 * kind.part), data.end());
    std::reverse(ukm.begin(), ukm.end());
    // The zeros are added after the reversal, so they stand at the high end of the little-endian
    // UKM: a 24-byte UKM gets eight of them. Its value as a number does not change, only its
    // length, by which the engine tells KEG from VKO.
    if (ukm.size() == (kind.part == 32 ? 24u : 16u)) {
        ukm.resize(32, 0);
    }
    // The engine makes keys only by generating them: a fresh key of the set
    // carries the peer's point.
    auto peer = generatePkey(kind);
    if (peer == nullptr) {
        return status(0x6F00);
    }
    auto* peerEc = static_cast<EC_KEY*>(EVP_PKEY_get0(peer.get()));
    const EC_GROUP* group = EC_KEY_get0_group(peerEc);
    BIGNUM* x = BN_bin2bn(data.data(), static_cast<int>(kind.part), nullptr);
    BIGNUM* y = BN_bin2bn(data.data() + kind.part, static_cast<int>(kind.part), nullptr);
    EC_POINT* point = EC_POINT_new(group);
    // OpenSSL refuses coordinates that are not on the curve, so a bad peer key is answered with
    // 6A80 before any derivation.
    const bool onCurve = EC_POINT_set_affine_coordinates(group, point, x, y, nullptr) == 1 &&
                         EC_KEY_set_public_key(peerEc, point) == 1;
    EC_POINT_free(point);
    BN_free(x);
    BN_free(y);
    if (!onCurve) {
        return status(kWrongData);
    }
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key->keyPair.get(), gostpeer::engine());
    // Room for the longer of the two results. EVP_PKEY_derive takes length as the space available
    // and sets it to what it wrote, 32 or 64, and the buffer is cut to that afterwards.
    Bytes shared(64);
    size_t length = shared.size();
    const bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
                    EVP_PKEY_CTX_ctrl(ctx, -1, -1, EVP_PKEY_CTRL_SET_IV,
                                      static_cast<int>(ukm.size()), ukm.data()) > 0 &&
                    EVP_PKEY_derive_set_peer(ctx, peer.get()) == 1 &&
                    EVP_PKEY_derive(ctx, shared.data(), &length) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) {
        return status(kWrongData);
    }
    shared.resize(length);
    return withStatus(shared, kOk);
}

// 00 46 01 fid-low 04 A6 02 94 00 Le: the public key of a key file of the
// key DF.
Bytes KamvoCard::readPublicKey(uint8_t p2) {
    const File* key = keyDf()->child(p2);
    if (key == nullptr) {
        return status(kFileNotFound);
    }
    // The key file exists but holds no generated key.
    if (key->publicKey.empty()) {
        return status(kConditionsNotSatisfied);
    }
    return withStatus(key->publicKey, kOk);
}

// 00 22 F3 00 (RESTORE) forgets the chosen key; 00 22 41 B6 03 84 01 fid
// (SET) chooses the key file that PERFORM SECURITY OPERATION signs with.
Bytes KamvoCard::manageSecurityEnvironment(uint8_t p1, uint8_t p2, const Bytes& data) {
    if (p1 == 0xF3) {
        // -1 means no key chosen; computeSignature then answers 6985.
        signingKey_ = -1;
        return status(kOk);
    }
    if (p1 != 0x41 || p2 != 0xB6) {
        return status(kWrongP1P2);
    }
    if (data.size() != 3 || data[0] != 0x84 || data[1] != 0x01) {
        return status(kWrongData);
    }
    // Only the file has to exist here; whether it holds a key pair is tested when signing.
    if (keyDf()->child(data[2]) == nullptr) {
        return status(kReferenceNotFound);
    }
    signingKey_ = data[2];
    return status(kOk);
}

// 00 2A 9E 9A Lc hash Le: the hash comes byte-reversed (a big-endian
// number); the answer is r then s, each big-endian, made by the engine.
Bytes KamvoCard::computeSignature(uint8_t p1, uint8_t p2, const Bytes& data) {
    if (p1 != 0x9E || p2 != 0x9A) {
        return status(kWrongP1P2);
    }
    // Looked up again by id at each signature, not kept as a pointer, because the file may have
    // been generated anew since SET and the old node freed.
    const File* key =
        signingKey_ < 0 ? nullptr : keyDf()->child(static_cast<uint16_t>(signingKey_));
    if (key == nullptr || key->keyPair == nullptr) {
        return status(kConditionsNotSatisfied);
    }
    // The size test guards the index, as files can have shorter attribute strings.
    const bool isPrivate = key->securityAttributes.size() > 7 && key->securityAttributes[7] == 0x05;
    if (isPrivate && !verified(kUserReference)) {
        return status(kSecurityNotSatisfied);
    }
    // The digest must be as long as one coordinate: 32 bytes for a 64-byte public key, 64 for a
    // 128-byte one.
    if (data.size() != key->publicKey.size() / 2) {
        return status(kWrongData);
    }
    // The engine reads the digest little-endian, as it leaves the hash.
    Bytes digest(data.rbegin(), data.rend());
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key->keyPair.get(), gostpeer::engine());
    Bytes signature(2 * data.size());
    size_t length = signature.size();
    const bool ok =
        ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1 &&
        EVP_PKEY_sign(ctx, signature.data(), &length, digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    // A signature of another length could not be split into equal halves below.
    if (!ok || length != signature.size()) {
        return status(0x6F00);
    }
    // The engine gives s then r.
    const size_t half = length / 2;
    Bytes answer(signature.begin() + static_cast<long>(half), signature.end());
    answer.insert(answer.end(), signature.begin(), signature.begin() + static_cast<long>(half));
    return withStatus(answer, kOk);
}

// Limits each answer to chunk data bytes, with the rest fetched by GET RESPONSE; 0 turns this off.
void KamvoCard::chainAnswers(size_t chunk) {
    std::lock_guard lock(mutex_);
    chunk_ = chunk;
}

// Registers a fixed response, status word included, for commands that begin with the given bytes.
// Such a command is recorded but never reaches process, so it changes nothing on the card.
void KamvoCard::answer(const std::string& hexPrefix, const std::string& responseHex) {
    std::lock_guard lock(mutex_);
    answers_.emplace_back(utils::fromHex(hexPrefix), utils::fromHex(responseHex));
}

std::vector<std::string> KamvoCard::transcriptHex() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> texts;
    for (const Bytes& command : transcript_) {
        texts.push_back(utils::toHex(command));
    }
    return texts;
}

void KamvoCard::clearTranscript() {
    std::lock_guard lock(mutex_);
    transcript_.clear();
}

int KamvoCard::resetCount() const {
    std::lock_guard lock(mutex_);
    return resets_;
}

// Follows file ids down from the master file and returns null as soon as one is missing. An empty
// path gives the master file, and a leading 3F00 may be given or left out.
KamvoCard::File* KamvoCard::find(const std::vector<uint16_t>& path) const {
    File* at = master_.get();
    for (const uint16_t fid : path) {
        if (fid == kMasterFid && at == master_.get()) {
            continue;
        }
        at = at->child(fid);
        if (at == nullptr) {
            return nullptr;
        }
    }
    return at;
}

KamvoCard::File* KamvoCard::keyDf() const {
    return master_->child(kKeyDfFid);
}

// Searches the whole tree, since the object DF may sit under another DF. The callers that use the
// result without a test rely on the constructor having made it and on deleteFile refusing DFs.
KamvoCard::File* KamvoCard::objectDf() const {
    std::vector<File*> pending{master_.get()};
    while (!pending.empty()) {
        File* file = pending.back();
        pending.pop_back();
        if (file->df && file->fid == kObjectDfFid) {
            return file;
        }
        for (const auto& c : file->children) {
            pending.push_back(c.get());
        }
    }
    return nullptr;
}

// The DF in which names are looked up and files are created: the selected DF itself, or the one
// that holds the selected file.
KamvoCard::File* KamvoCard::currentDf() const {
    return current_->df ? current_ : current_->parent;
}

bool KamvoCard::userOrSo() const {
    return verified(kUserReference) || verified(kSoReference);
}

// Builds the file's control parameters inside a 62 template, or returns the bytes of setFcp
// unchanged. The master file has a form of its own, with the memory figures inside A5.
Bytes KamvoCard::fcpOf(const File& file) const {
    if (file.fcp) {
        return *file.fcp;
    }
    Bytes body;
    if (&file == master_.get()) {
        Tlv(0x82, {0x38}).appendTo(body);
        Tlv(0x83, be16(kMasterFid)).appendTo(body);
        Bytes memory;
        Tlv(0x80, be16(totalMemory_)).appendTo(memory);
        Tlv(0x81, be16(freeMemory_)).appendTo(memory);
        Tlv(0xA5, memory).appendTo(body);
        return template62(body);
    }
    // Sizes are reported in two bytes, so only the low 16 bits of a larger size would show. The
    // PIN files have size 0 and give no size at all.
    if (!file.df && file.descriptor == 0x01) {
        Tlv(0x80, be16(static_cast<uint16_t>(file.size))).appendTo(body);
    }
    if (file.descriptor == 0x11 && file.size > 0) {
        // Key files give their size in both forms.
        Tlv(0x80, be16(static_cast<uint16_t>(file.size))).appendTo(body);
        Tlv(0x81, be16(static_cast<uint16_t>(file.size))).appendTo(body);
    }
    Tlv(0x82, {file.df ? uint8_t{0x38} : file.descriptor}).appendTo(body);
    Tlv(0x83, be16(file.fid)).appendTo(body);
    if (!file.name.empty()) {
        Tlv(0x84, file.name).appendTo(body);
    }
    Tlv(0x8A, {file.lifeCycle}).appendTo(body);
    Tlv(0x86, file.securityAttributes).appendTo(body);
    if (!file.proprietary.empty()) {
        Tlv(0xA5, file.proprietary).appendTo(body);
    }
    return template62(body);
}

std::optional<Bytes> KamvoCard::transmit(const Bytes& command) {
    // Held through the whole command, and handlers such as generateKey lock it again by calling
    // verified, so mutex_ has to be recursive.
    std::lock_guard lock(mutex_);
    transcript_.push_back(command);
    // Newest rule first, so a later answer() for the same prefix overrides an earlier one. The
    // rules come before GET RESPONSE too.
    for (auto rule = answers_.rbegin(); rule != answers_.rend(); ++rule) {
        if (command.size() >= rule->first.size() &&
            std::equal(rule->first.begin(), rule->first.end(), command.begin())) {
            return rule->second;
        }
    }
    if (command.size() >= 4 && command[0] == 0x00 && command[1] == 0xC0) {
        if (pending_.empty()) {
            return status(0x6F00);
        }
        // A missing Le and Le 00 both ask for 256 bytes; the piece is then cut to what is left and
        // to the chunk size.
        const size_t wanted = command.size() > 4 && command[4] != 0 ? command[4] : 256;
        size_t taken = std::min(wanted, pending_.size());
        if (chunk_ != 0) {
            taken = std::min(taken, chunk_);
        }
        Bytes piece(pending_.begin(), pending_.begin() + static_cast<long>(taken));
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(taken));
        if (pending_.empty()) {
            return withStatus(piece, kOk);
        }
        // 61xx gives the number of bytes still waiting, with FF standing for 255 or more.
        return withStatus(piece,
                          static_cast<uint16_t>(0x6100 | std::min<size_t>(pending_.size(), 0xFF)));
    }
    // A new command drops the unread rest of the previous answer, so a later GET RESPONSE cannot
    // mix the two.
    pending_.clear();
    return withChaining(process(command));
}

Bytes KamvoCard::withChaining(Bytes response) {
    // process ends every answer with a two-byte status, so the subtraction cannot wrap. Answers
    // that fit the chunk pass unchanged.
    if (chunk_ == 0 || response.size() - 2 <= chunk_) {
        return response;
    }
    const uint16_t sw =
        static_cast<uint16_t>(response[response.size() - 2] << 8 | response[response.size() - 1]);
    // Only a 9000 answer is split, because 61xx takes the place of the status word and another
    // status would be lost.
    if (sw != kOk) {
        return response;
    }
    response.resize(response.size() - 2);
    // With a chunk of 16, a 64-byte signature goes out as 16 bytes and 6130; the other 48 bytes
    // wait here.
    pending_.assign(response.begin() + static_cast<long>(chunk_), response.end());
    response.resize(chunk_);
    const size_t rest = std::min<size_t>(pending_.size(), 0xFF);
    return withStatus(response, static_cast<uint16_t>(0x6100 | rest));
}

// Parses a short APDU and calls the handler of its class and instruction. Le is 0 when the command
// has none, and a sent Le of 00 means 256.
Bytes KamvoCard::process(const Bytes& command) {
    if (command.size() < 4) {
        return status(kWrongLength);
    }
    const uint8_t cla = command[0];
    const uint8_t ins = command[1];
    const uint8_t p1 = command[2];
    const uint8_t p2 = command[3];
    Bytes data;
    size_t le = 0;
    // Five bytes are a header with Le, not with an empty data field.
    if (command.size() == 5) {
        le = command[4] == 0 ? 256 : command[4];
    } else if (command.size() > 5) {
        const size_t lc = command[4];
        // After Lc bytes of data there may be one more byte, Le. Anything shorter or longer is
        // refused, which also keeps the copy below inside the command.
        if (command.size() < 5 + lc || command.size() > 6 + lc) {
            return status(kWrongLength);
        }
        data.assign(command.begin() + 5, command.begin() + 5 + static_cast<long>(lc));
        if (command.size() == 6 + lc) {
            le = command.back() == 0 ? 256 : command.back();
        }
    }
    // The offset for READ and UPDATE BINARY, with the top bit of P1 left out: P1 01 and P2 2C give
    // 300.
    const size_t offset = static_cast<size_t>((p1 & 0x7F) << 8 | p2);
    if (cla == 0x80) {
        switch (ins) {
            case 0x52:
                // Ends the verified state, of all PINs when P2 is 0 and otherwise of the one
                // named. The try counters stay.
                if (p2 == 0) {
                    verified_.clear();
                } else {
                    verified_[p2] = false;
                }
                return status(kOk);
            case 0xFE:
                return withStatus(tokenData(), kOk);
            case 0x76:
                return generateKey(p1, p2, data);
            case 0x50:
                return agreeKey(p1, p2, data);
            default:
                return status(kUnknownInstruction);
        }
    }
    if (cla != 0x00) {
        return status(0x6E00);
    }
    switch (ins) {
        case 0xA4:
            return select(p1, p2, data);
        case 0x20:
            // An empty data field makes VERIFY a question about the tries left, and costs none.
            return verify(p2, data, !data.empty());
        case 0x24:
            return changeReferenceData(p2, data);
        case 0x2C:
            if (!verified(kSoReference)) {
                return status(kSecurityNotSatisfied);
            }
            if (tries_.count(p2) == 0) {
                return status(kReferenceNotFound);
            }
            // Unblocks a PIN after the SO PIN was verified. Only the counter is restored; the PIN
            // keeps its value and the command's data is not looked at.
            tries_[p2] = kMaxTries;
            return status(kOk);
        case 0xCA:
            return getData(p2, le);
        case 0xDA:
            return putData(p2, data);
        case 0x22:
            return manageSecurityEnvironment(p1, p2, data);
        case 0x2A:
            return computeSignature(p1, p2, data);
        case 0x46:
            if (p1 != 0x01) {
                return status(kWrongP1P2);
            }
            return readPublicKey(p2);
        case 0x84: {
            Bytes challenge(le == 0 ? 256 : le);
            std::random_device random;
            for (uint8_t& byte : challenge) {
                byte = static_cast<uint8_t>(random());
            }
            return withStatus(challenge, kOk);
        }
        case 0xB0:
            return readBinary(offset, le);
        case 0xD6:
            return updateBinary(offset, data);
        case 0xE0:
            return createFile(data);
        case 0xE4:
            return deleteFile();
        case 0x04:
            return deactivateFile();
        case 0x44:
            return activateFile();
        default:
            return status(kUnknownInstruction);
    }
}

// Finds the target by the method in P1 and makes it current. current_ changes only after a target
// was found, so a failed SELECT leaves the selection as it was.
Bytes KamvoCard::select(uint8_t p1, uint8_t p2, const Bytes& data) {
    File* target = nullptr;
    auto pathOf = [&](const Bytes& bytes) {
        std::vector<uint16_t> path;
        // Reads ids two bytes at a time; the cases that call this have already refused odd
        // lengths.
        for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
            path.push_back(static_cast<uint16_t>(bytes[i] << 8 | bytes[i + 1]));
        }
        return path;
    };
    switch (p1) {
        case 0x00:
            if (data.size() == 2) {
                const uint16_t fid = static_cast<uint16_t>(data[0] << 8 | data[1]);
                // 3F00 is reachable from anywhere; other ids are looked up only directly inside
                // the current DF.
                target = fid == kMasterFid ? master_.get() : currentDf()->child(fid);
            } else if (data.empty()) {
                File* df = currentDf();
                // Without an id, P2 walks the current DF: 04 or 0C takes the first child, 06 or 0E
                // the one after the current file. The second of each pair leaves out the FCP.
                if (p2 == 0x04 || p2 == 0x0C) {
                    target = df->children.empty() ? nullptr : df->children.front().get();
                } else if (p2 == 0x06 || p2 == 0x0E) {
                    // "Next" needs a file of this DF to be selected; a DF selected itself has no
                    // position in its own list.
                    if (current_ == df) {
                        return status(kFileNotFound);
                    }
                    auto& siblings = df->children;
                    // Stops before the last child, so asking for the one after it leaves target
                    // null and gives 6A82, which ends the listing.
                    for (size_t i = 0; i + 1 < siblings.size(); ++i) {
                        if (siblings[i].get() == current_) {
                            target = siblings[i + 1].get();
                        }
                    }
                } else {
                    return status(kWrongP1P2);
                }
            } else {
                return status(kWrongLength);
            }
            break;
        case 0x03:
            // The master file has no parent, so from there this gives 6A82.
            target = currentDf()->parent;
            break;
        case 0x04: {
            std::vector<File*> pending{master_.get()};
            while (!pending.empty() && target == nullptr) {
                File* file = pending.back();
                pending.pop_back();
                // The whole name has to match. Empty data matches the master file, whose name is
                // empty and which is looked at first.
                if (file->df && file->name == data) {
                    target = file;
                }
                for (const auto& c : file->children) {
                    pending.push_back(c.get());
                }
            }
            break;
        }
        case 0x08:
            if (data.empty() || data.size() % 2 != 0) {
                return status(kWrongLength);
            }
            target = find(pathOf(data));
            break;
        case 0x09: {
            if (data.empty() || data.size() % 2 != 0) {
                return status(kWrongLength);
            }
            target = currentDf();
            for (const uint16_t fid : pathOf(data)) {
                // Once an id is missing, target stays null for the rest of the path.
                target = target != nullptr ? target->child(fid) : nullptr;
            }
            break;
        }
        default:
            return status(kWrongP1P2);
    }
    if (target == nullptr) {
        return status(kFileNotFound);
    }
    current_ = target;
    // Both bits set means no data is wanted, as with P2 0C and 0E.
    if ((p2 & 0x0C) == 0x0C) {
        return status(kOk);
    }
    return withStatus(fcpOf(*target), kOk);
}

// Checks the eight bytes made by referenceData, not the PIN text. A right PIN refills the counter;
// a wrong one costs a try and also ends an earlier verified state.
Bytes KamvoCard::verify(uint8_t reference, const Bytes& data, bool withData) {
    if (pins_.count(reference) == 0) {
        return status(kReferenceNotFound);
    }
    int& left = tries_[reference];
    // Tested before the comparison, so a blocked PIN is refused even when it is right.
    if (left <= 0) {
        return status(kBlocked);
    }
    if (!withData) {
        // The low digit is the number of tries left: 63C9 after one wrong PIN.
        return left == kMaxTries ? status(kOk) : status(static_cast<uint16_t>(0x63C0 | left));
    }
    if (data == pins_[reference]) {
        left = kMaxTries;
        verified_[reference] = true;
        return status(kOk);
    }
    verified_[reference] = false;
    --left;
    // The try that uses up the counter is answered 6983 at once, not 63C0.
    return left == 0 ? status(kBlocked) : status(static_cast<uint16_t>(0x63C0 | left));
}

Bytes KamvoCard::changeReferenceData(uint8_t reference, const Bytes& data) {
    if (pins_.count(reference) == 0) {
        return status(kReferenceNotFound);
    }
    // The user PIN may be replaced under either PIN, the SO PIN only under itself. The old PIN is
    // not part of the command.
    const bool allowed = reference == kUserReference ? userOrSo() : verified(kSoReference);
    if (!allowed) {
        return status(kSecurityNotSatisfied);
    }
    if (data.size() != 8) {
        return status(kWrongLength);
    }
    // Stored as received, so the host must send the form that referenceData gives and not the PIN
    // text.
    pins_[reference] = data;
    tries_[reference] = kMaxTries;
    return status(kOk);
}

Bytes KamvoCard::getData(uint8_t tag, size_t le) {
    if (tag == 0xD1) {
        // The serial is given only for its exact length; otherwise 6Cxx names the right Le, 6C0C
        // for the initial twelve characters, and the host asks again.
        if (le != serial_.size()) {
            return status(static_cast<uint16_t>(0x6C00 | serial_.size()));
        }
        return withStatus(serial_, kOk);
    }
    if (tag == 0x01) {
        // Mode 1 always answers 01 here, as its flag is kept in the file and not in this object.
        return withStatus({mode_ == 0 ? flag_ : uint8_t{0x01}}, kOk);
    }
    return status(kReferenceNotFound);
}

Bytes KamvoCard::putData(uint8_t tag, const Bytes& data) {
    if (tag != 0x01 || mode_ != 0) {
        return status(kReferenceNotFound);
    }
    if (!userOrSo()) {
        return status(kSecurityNotSatisfied);
    }
    if (data.size() != 1) {
        return status(kWrongLength);
    }
    flag_ = data[0];
    return status(kOk);
}

Bytes KamvoCard::readBinary(size_t offset, size_t le) {
    if (current_->df) {
        // 6986: the command needs a file with content, and a DF is selected.
        return status(0x6986);
    }
    const bool isPrivate =
        current_->securityAttributes.size() > 3 && current_->securityAttributes[3] == 0x05;
    if (isPrivate && !userOrSo()) {
        return status(kSecurityNotSatisfied);
    }
    // An offset equal to the length is allowed and gives no data with 9000, so a reader that goes
    // on to the end gets a clean stop.
    if (offset > current_->content.size()) {
        return status(kWrongOffset);
    }
    // A read past the end is shortened, not refused: offset 256 in a 300-byte file with Le 256
    // gives 44 bytes.
    const size_t taken = std::min(le, current_->content.size() - offset);
    return withStatus(Bytes(current_->content.begin() + static_cast<long>(offset),
                            current_->content.begin() + static_cast<long>(offset + taken)),
                      kOk);
}

Bytes KamvoCard::updateBinary(size_t offset, const Bytes& data) {
    if (current_->df) {
        return status(0x6986);
    }
    if (!userOrSo()) {
        return status(kSecurityNotSatisfied);
    }
    // The limit is the declared size, so a write cannot enlarge the file beyond what createFile
    // reserved.
    if (offset + data.size() > current_->size) {
        return status(kWrongOffset);
    }
    if (current_->content.size() < offset + data.size()) {
        current_->content.resize(offset + data.size());
    }
    std::copy(data.begin(), data.end(), current_->content.begin() + static_cast<long>(offset));
    return status(kOk);
}

Bytes KamvoCard::createFile(const Bytes& data) {
    if (!userOrSo()) {
        return status(kSecurityNotSatisfied);
    }
    // 62 13 80 02 size 82 01 01 83 02 fid 86 06 sa
    if (data.size() != 0x15 || data[0] != 0x62 || data[2] != 0x80 || data[6] != 0x82 ||
        data[9] != 0x83 || data[13] != 0x86 || data[14] != 0x06) {
        return status(kWrongData);
    }
    const uint16_t fid = static_cast<uint16_t>(data[11] << 8 | data[12]);
    File* df = currentDf();
    // Ids must stay unique inside a DF, because child would never reach a second file with the
    // same one.
    if (df->child(fid) != nullptr) {
        return status(kFileExists);
    }
    auto file = std::make_unique<File>();
    file->fid = fid;
    file->size = static_cast<size_t>(data[4] << 8 | data[5]);
    file->securityAttributes.assign(data.begin() + 15, data.end());
    // Filled with zeros at full size, so the file can be read before it is written.
    file->content.assign(file->size, 0);
    file->lifeCycle = kCreated;
    // The new file becomes the selected one, so the UPDATE BINARY and ACTIVATE FILE that follow
    // need no SELECT.
    current_ = &df->add(std::move(file));
    return status(kOk);
}

Bytes KamvoCard::deleteFile() {
    if (current_ == master_.get() || current_->df) {
        return status(kConditionsNotSatisfied);
    }
    // Refused before the PIN is looked at, so the flag file of mode 1 gives 6985 to everyone.
    if (current_->undeletable) {
        return status(kConditionsNotSatisfied);
    }
    if (!userOrSo()) {
        return status(kSecurityNotSatisfied);
    }
    // Read before the erase, which frees the node that current_ points to. The selection then
    // moves to the parent, so current_ does not dangle.
    File* parent = current_->parent;
    auto& siblings = parent->children;
    siblings.erase(std::remove_if(siblings.begin(), siblings.end(),
                                  [&](const auto& c) { return c.get() == current_; }),
                   siblings.end());
    current_ = parent;
    return status(kOk);
}

Bytes KamvoCard::deactivateFile() {
    if (!userOrSo()) {
        return status(kSecurityNotSatisfied);
    }
    // Applies to whatever is selected, a DF too. The new state shows in tag 8A of the FCP and, for
    // keys, in keyFileActive.
    current_->lifeCycle = kDeactivated;
    return status(kOk);
}

Bytes KamvoCard::activateFile() {
    if (!userOrSo()) {
        return status(kSecurityNotSatisfied);
    }
    current_->lifeCycle = kActive;
    return status(kOk);
}

Bytes KamvoCard::tokenData() const {
    return tokenData_;
}

}  // namespace cards
