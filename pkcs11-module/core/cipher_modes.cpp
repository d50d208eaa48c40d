/*
 * Implements ECB, CBC, CFB, OFB, CTR and a block cipher MAC over a BlockCipher, and GOST
 * 28147-89's own counter, CFB and MAC over records of pki/crypto. For the first group a make
 * function keys the cipher, derives the register or counter from the IV and picks the class for
 * the block size. Its process checks the buffers and, in the chained and stream modes, hands data
 * and saved state to a gost3413 template, which calls back into the cipher through CipherCalls.
 * That state carries over between calls, so a message may come in pieces but they must arrive in
 * order.
 */
#include "pkcs11-module/core/cipher_modes.h"

#include <cstring>
#include <utility>

#include "pkcs11-module/core/block_cipher.h"
#include "pkcs11-module/core/owned_record.h"
#include "pkcs11-module/core/service_handles.h"
#include "pki/crypto/buffer_overlap.h"
#include "pki/crypto/gost28147.h"
#include "pki/crypto/gost3413_modes.h"
#include "pki/crypto/icrypto_errors.h"

namespace kamvo {

namespace {

namespace modes = icrypto::gost3413;

// The cipher as the generic modes take it: one call through the interface
// per run of whole blocks, or per block where a register longer than a
// block or a shorter CFB segment leaves no run.
struct CipherCalls {
    // Borrowed from the OverCipher that made this object, so a CipherCalls must not outlive its
    // mode; calls() builds a fresh one for each use.
    const BlockCipher* cipher;

    void operator()(const uint8_t* in, uint8_t* out, size_t blocks) const {
        cipher->crypt(in, out, blocks);
    }
    // Both CBC names lead to the same call, because the direction was fixed when the cipher was
    // keyed. The template that calls cbcEncrypt therefore has to run over a cipher keyed for
    // encryption.
    void cbcEncrypt(uint8_t* chain, const uint8_t* in, uint8_t* out, size_t blocks) const {
        cipher->cbc(chain, in, out, blocks);
    }
    void cbcDecrypt(uint8_t* chain, const uint8_t* in, uint8_t* out, size_t blocks) const {
        cipher->cbc(chain, in, out, blocks);
    }
    void cfb(bool decrypt, uint8_t* chain, const uint8_t* in, uint8_t* out, size_t blocks) const {
        cipher->cfb(decrypt, chain, in, out, blocks);
    }
    void ofb(uint8_t* chain, const uint8_t* in, uint8_t* out, size_t blocks) const {
        cipher->ofb(chain, in, out, blocks);
    }
    void ctr(uint8_t* counter, const uint8_t* in, uint8_t* out, size_t blocks) const {
        cipher->ctr(counter, in, out, blocks);
    }
    void mac(uint8_t* chain, const uint8_t* in, size_t blocks) const {
        cipher->mac(chain, in, blocks);
    }
};

// What a mode keeps of its cipher: the keyed cipher and the rules it was
// made under, read once.
class OverCipher {
protected:
    explicit OverCipher(std::unique_ptr<BlockCipher> cipher)
        : cipher_(std::move(cipher)), rules_(cipher_->rules()) {}

    CipherCalls calls() const { return {cipher_.get()}; }

    // The checks every data call makes before it runs, in this order: room,
    // then what the cipher's rules refuse.
    Status checkBuffers(std::span<const uint8_t> input, std::span<uint8_t> output) const {
        if (output.size() < input.size()) {
            return kCoreBufferTooSmall;
        }
        // Applies to empty buffers too: under this rule a span without data is refused even when
        // its size is zero, before the rules about empty input are reached.
        if (rules_.refusesMissingBuffers && (input.data() == nullptr || output.data() == nullptr)) {
            return kCoreBadHandle;
        }
        // Working in place, with input and output starting at the same byte, passes; a shifted
        // overlap could overwrite input that is not yet read.
        if (rules_.refusesOverlap &&
            icrypto::buffersPartlyOverlap(input.data(), output.data(), input.size())) {
            return kCoreBuffersOverlap;
        }
        return kStatusOk;
    }

    // A stream mode's checks; Result 0 for an empty input its rules take.
    Status checkStream(std::span<const uint8_t> input, std::span<uint8_t> output) const {
        if (const Status status = checkBuffers(input, output); status != kStatusOk) {
            return status;
        }
        return input.empty() && !rules_.streamTakesEmpty ? kCoreBadHandle : kStatusOk;
    }

    // Has to stay declared before rules_: members are initialised in declaration order, and the
    // constructor reads rules_ through cipher_.
    std::unique_ptr<BlockCipher> cipher_;
    ModeRules rules_;
};

// A register of m bytes, wiped with its mode.
class Register {
public:
    Register() = default;
    Register(std::unique_ptr<uint8_t[]> bytes, size_t length)
        : bytes_(std::move(bytes)), length_(length) {}
    ~Register() {
        // A moved-from Register keeps its length_ but has lost its bytes, so the pointer is what
        // decides whether there is something to wipe.
        if (bytes_ != nullptr) {
            fillBuffer(bytes_.get(), 0, length_);
        }
    }
    Register(Register&&) noexcept = default;
    Register& operator=(Register&&) noexcept = default;

    uint8_t* bytes() { return bytes_.get(); }
    size_t length() const { return length_; }

private:
    std::unique_ptr<uint8_t[]> bytes_;
    size_t length_ = 0;
};

template <size_t N>
class Ecb final : public CipherMode, private OverCipher {
public:
    explicit Ecb(std::unique_ptr<BlockCipher> cipher) : OverCipher(std::move(cipher)) {}

    Result<size_t> process(std::span<const uint8_t> input, std::span<uint8_t> output) override {
        if (const Status status = checkBuffers(input, output); status != kStatusOk) {
            return status;
        }
        // With N of 16, 40 bytes leave 8 over and are refused, while 48 go to crypt as 3 blocks.
        // No padding is added or removed.
        if (input.size() % N != 0 || (input.empty() && !rules_.ecbTakesEmpty)) {
            return kCoreBadDataLength;
        }
        if (!input.empty()) {
            cipher_->crypt(input.data(), output.data(), input.size() / N);
        }
        return input.size();
    }
};

// direction_ picks the template while the keyed cipher decides what a block call does, so the two
// must agree. The register lives on after a call, so two calls of 16 bytes chain like one of 32.
template <size_t N>
class Cbc final : public CipherMode, private OverCipher {
public:
    Cbc(std::unique_ptr<BlockCipher> cipher, Register chain, CipherDirection direction)
        : OverCipher(std::move(cipher)), chain_(std::move(chain)), direction_(direction) {}

    Result<size_t> process(std::span<const uint8_t> input, std::span<uint8_t> output) override {
        if (const Status status = checkBuffers(input, output); status != kStatusOk) {
            return status;
        }
        if (input.size() % N != 0 || (input.empty() && !rules_.cbcTakesEmpty)) {
            return kCoreBadDataLength;
        }
        if (input.empty()) {
            return size_t{0};
        }
        if (direction_ == CipherDirection::kDecrypt) {
            modes::cbcDecrypt<N>(calls(), chain_.bytes(), chain_.length(), input.data(),
                                 output.data(), input.size());
        } else {
            modes::cbcEncrypt<N>(calls(), chain_.bytes(), chain_.length(), input.data(),
                                 output.data(), input.size());
        }
        return input.size();
    }

private:
    Register chain_;
    CipherDirection direction_;
};

// What the stream modes keep besides their register: the gamma block and
// how many of its bytes are used (the whole block: none is ready).
template <size_t N>
struct Gamma {
    uint8_t block[N] = {};
    // N means used up, so the first byte needs a new gamma block. After 5 bytes of an 8-byte block
    // the position is 5, and the next call goes on with the 3 left.
    uint32_t position = N;
    Gamma() = default;
    ~Gamma() { fillBuffer(block, 0, sizeof block); }
    Gamma(const Gamma&) = delete;
    Gamma& operator=(const Gamma&) = delete;
};

// The cipher runs forward whichever way the data goes; decrypt_ tells the template which side
// holds the ciphertext that is fed back into the register.
template <size_t N>
class Cfb final : public CipherMode, private OverCipher {
public:
    Cfb(std::unique_ptr<BlockCipher> cipher, Register feedback, CipherDirection direction,
        uint32_t segment)
        : OverCipher(std::move(cipher)),
          feedback_(std::move(feedback)),
          decrypt_(direction == CipherDirection::kDecrypt),
          segment_(segment) {
        // Gamma starts out as used up at N, but CFB takes segment bytes from each block: with a
        // 16-byte block and an 8-byte segment the position that means none is left is 8, not 16.
        gamma_.position = segment;
    }

    Result<size_t> process(std::span<const uint8_t> input, std::span<uint8_t> output) override {
        if (const Status status = checkStream(input, output); status != kStatusOk) {
            return status;
        }
        if (!input.empty()) {
            modes::cfb<N>(calls(), decrypt_, feedback_.bytes(), feedback_.length(), segment_,
                          gamma_.block, gamma_.position, input.data(), output.data(), input.size());
        }
        return input.size();
    }

private:
    Register feedback_;
    Gamma<N> gamma_;
    bool decrypt_;
    uint32_t segment_;
};

// Has no direction, since the gamma depends on key and IV alone and the same XOR both encrypts and
// decrypts. Register and gamma position are kept together, so a call of 5 bytes followed by one of
// 11 gives the same output as one of 16.
template <size_t N>
class Ofb final : public CipherMode, private OverCipher {
public:
    Ofb(std::unique_ptr<BlockCipher> cipher, Register chain)
        : OverCipher(std::move(cipher)), chain_(std::move(chain)) {}

    Result<size_t> process(std::span<const uint8_t> input, std::span<uint8_t> output) override {
        if (const Status status = checkStream(input, output); status != kStatusOk) {
            return status;
        }
        if (!input.empty()) {
            modes::ofb<N>(calls(), chain_.bytes(), chain_.length(), gamma_.block, gamma_.position,
                          input.data(), output.data(), input.size());
        }
        return input.size();
    }

private:
    Register chain_;
    Gamma<N> gamma_;
};

template <size_t N>
class Ctr final : public CipherMode, private OverCipher {
public:
    Ctr(std::unique_ptr<BlockCipher> cipher, std::span<const uint8_t> start)
        : OverCipher(std::move(cipher)) {
        // counter_ is zeroed before the constructor body runs, so a start shorter than N leaves
        // the rest zero: with N of 16 and a half-block IV of 8 bytes, bytes 8 to 15 start at zero.
        // makeCtr keeps start within N.
        std::memcpy(counter_, start.data(), start.size());
    }
    ~Ctr() override { fillBuffer(counter_, 0, sizeof counter_); }

    Result<size_t> process(std::span<const uint8_t> input, std::span<uint8_t> output) override {
        if (const Status status = checkStream(input, output); status != kStatusOk) {
            return status;
        }
        if (!input.empty()) {
            modes::ctr<N, 1>(calls(), counter_, gamma_.block, gamma_.position, input.data(),
                             output.data(), input.size());
        }
        return input.size();
    }

private:
    uint8_t counter_[N] = {};
    Gamma<N> gamma_;
};

template <size_t N>
class Cmac final : public MacContext, private OverCipher {
public:
    // B of the standard: 0^120 || 10000111 for a 128-bit block, 0^59 ||
    // 11011 for a 64-bit one.
    static constexpr uint8_t kConstant = N == 16 ? 0x87 : 0x1B;
    // The MAC is the first half of the final block: 8 bytes for a 16-byte block, 4 for an 8-byte
    // one.
    static constexpr uint32_t kLength = N / 2;

    explicit Cmac(std::unique_ptr<BlockCipher> cipher) : OverCipher(std::move(cipher)) {
        modes::macInit<N>(calls(), kConstant, state_);
    }
    ~Cmac() override { fillBuffer(&state_, 0, sizeof state_); }

    Status update(std::span<const uint8_t> data) override {
        if (data.data() == nullptr && !data.empty()) {
            return kCoreBadHandle;
        }
        modes::macUpdate<N>(calls(), state_, data.data(), data.size());
        return kStatusOk;
    }

    Status final(std::span<uint8_t> mac) override {
        if (mac.data() == nullptr || mac.size() < kLength) {
            return kCoreBadHandle;
        }
        // macFinal writes a full block of N bytes while the caller may have room for just N / 2,
        // so the result is built here, cut to kLength and wiped.
        uint8_t block[N];
        modes::macFinal<N>(calls(), state_, block);
        std::memcpy(mac.data(), block, kLength);
        fillBuffer(block, 0, sizeof block);
        return kStatusOk;
    }

    uint32_t length() const override { return kLength; }

private:
    modes::MacState<N> state_{};
};

// The mode of block size N over the keyed cipher.
template <template <size_t> class Mode, typename Interface, typename... Args>
Result<std::unique_ptr<Interface>> overBlock(std::unique_ptr<BlockCipher> cipher, Args&&... args) {
    // The block size known at run time becomes a template argument here. Whatever is not 16 is
    // built with N of 8, so a cipher with a third block size would need its own branch.
    if (cipher->blockSize() == 16) {
        return makeOwned<Interface, Mode<16>>(std::move(cipher), std::forward<Args>(args)...);
    }
    return makeOwned<Interface, Mode<8>>(std::move(cipher), std::forward<Args>(args)...);
}

// The register of CBC, CFB and OFB from the IV: one block, or the whole IV
// where the cipher's rules keep a register of its length (for CBC and OFB a
// multiple of the block).
Result<Register> registerFrom(std::span<const uint8_t> iv, const BlockCipher& cipher,
                              bool wholeBlocks) {
    const size_t n = cipher.blockSize();
    const bool longRegister = cipher.rules().registerOfIvLength;
    // For Magma, with n of 8, CBC and OFB take an IV of 24 bytes and refuse one of 20, while CFB,
    // which passes wholeBlocks as false, takes both.
    if (iv.data() == nullptr || iv.size() < n || (longRegister && wholeBlocks && iv.size() % n)) {
        return kCoreBadHandle;
    }
    // Without the long register, IV bytes past the first block are ignored: 20 bytes given to AES
    // leave a register of 16.
    const size_t length = longRegister ? iv.size() : n;
    std::unique_ptr<uint8_t[]> bytes = makeNothrowBuffer(length);
    if (bytes == nullptr) {
        return kCoreNoMemory;
    }
    std::memcpy(bytes.get(), iv.data(), length);
    return Register(std::move(bytes), length);
}

// The mode that build makes of the cipher keyed for keyedFor: the one place
// where a mode's cipher is keyed and a key it refuses is passed on.
template <typename Interface, typename Build>
Result<std::unique_ptr<Interface>> keyed(const ModeParams& params, CipherDirection keyedFor,
                                         Build build) {
    // build receives ownership of the cipher and runs before this function returns, so the
    // callers' lambdas may capture their parameters by reference.
    Result<std::unique_ptr<BlockCipher>> cipher = makeBlockCipher(params, keyedFor);
    if (!cipher.ok()) {
        return cipher.status();
    }
    return build(std::move(cipher.value()));
}

using ModeResult = Result<std::unique_ptr<CipherMode>>;

// A cipher keyed for keyedFor with its register from the IV, then the mode
// made of both.
template <template <size_t> class Mode, typename... Args>
ModeResult withRegister(const ModeParams& params, CipherDirection keyedFor, bool wholeBlocks,
                        Args... args) {
    return keyed<CipherMode>(params, keyedFor, [&](std::unique_ptr<BlockCipher> cipher) {
        // Has to run before the cipher is moved into the mode, as it reads the block size and
        // rules from it.
        Result<Register> chain = registerFrom(params.iv, *cipher, wholeBlocks);
        if (!chain.ok()) {
            // ModeResult is spelled out because the lambda's return statements must agree on one
            // type, and the last one yields a ModeResult.
            return ModeResult(chain.status());
        }
        return overBlock<Mode, CipherMode>(std::move(cipher), std::move(chain.value()), args...);
    });
}

}  // namespace

Result<std::unique_ptr<CipherMode>> makeEcb(const ModeParams& params) {
    return keyed<CipherMode>(params, params.direction, [](std::unique_ptr<BlockCipher> cipher) {
        return overBlock<Ecb, CipherMode>(std::move(cipher));
    });
}

Result<std::unique_ptr<CipherMode>> makeCbc(const ModeParams& params) {
    // The direction goes in twice, first to key the cipher and then through args to Cbc's
    // constructor. The true asks for an IV of whole blocks where the register is as long as the
    // IV.
    return withRegister<Cbc>(params, params.direction, true, params.direction);
}

Result<std::unique_ptr<CipherMode>> makeCfb(const ModeParams& params) {
    return keyed<CipherMode>(
        params, CipherDirection::kEncrypt, [&](std::unique_ptr<BlockCipher> cipher) {
            const size_t n = cipher->blockSize();
            // AES is told from Kuznyechik, whose block is also 16 bytes, by its register of one
            // block rather than of IV length. With cfbSegment 0 this gives AES a segment of 8,
            // Kuznyechik 16 and the 8-byte ciphers 8.
            const bool aes = n == 16 && !cipher->rules().registerOfIvLength;
            const size_t segment = params.cfbSegment != 0 ? params.cfbSegment : aes ? 8 : n;
            if (segment != n && segment != 8) {
                return ModeResult(kCoreBadArgument);
            }
            Result<Register> feedback = registerFrom(params.iv, *cipher, false);
            if (!feedback.ok()) {
                return ModeResult(feedback.status());
            }
            return overBlock<Cfb, CipherMode>(std::move(cipher), std::move(feedback.value()),
                                              params.direction, static_cast<uint32_t>(segment));
        });
}

Result<std::unique_ptr<CipherMode>> makeOfb(const ModeParams& params) {
    return withRegister<Ofb>(params, CipherDirection::kEncrypt, true);
}

Result<std::unique_ptr<CipherMode>> makeCtr(const ModeParams& params) {
    return keyed<CipherMode>(
        params, CipherDirection::kEncrypt, [&](std::unique_ptr<BlockCipher> cipher) {
            const size_t n = cipher->blockSize();
            // The half-block rule asks for 4 IV bytes on an 8-byte block and 8 on a 16-byte one.
            // Taking first(start) below drops longer IVs to that length, so the copy in Ctr's
            // constructor stays within its counter.
            const size_t start = cipher->rules().halfBlockCounter ? n / 2 : n;
            if (params.iv.data() == nullptr || params.iv.size() < start) {
                return ModeResult(kCoreBadHandle);
            }
            return overBlock<Ctr, CipherMode>(std::move(cipher), params.iv.first(start));
        });
}

Result<std::unique_ptr<MacContext>> makeCmac(const ModeParams& params) {
    return keyed<MacContext>(params, CipherDirection::kEncrypt,
                             [](std::unique_ptr<BlockCipher> cipher) {
                                 return overBlock<Cmac, MacContext>(std::move(cipher));
                             });
}

// --- GOST 28147-89's own members ---------------------------------------------

namespace {

// A record of the shared routines, wiped when its owner goes: it holds key
// material or tables made of it.
template <typename Record>
class WipedRecord {
public:
    WipedRecord() = default;
    ~WipedRecord() { fillBuffer(&record_, 0, sizeof record_); }
    // With copying barred, the record stays where it was made: init has to fill it in place, and
    // the destructor wipes that same storage.
    WipedRecord(const WipedRecord&) = delete;
    WipedRecord& operator=(const WipedRecord&) = delete;

    Record* record() { return &record_; }
    const Record* record() const { return &record_; }

private:
    Record record_{};
};

// A substitution record on the stack for the shared init functions.
class ExpandedSbox : public WipedRecord<icrypto::SboxRecord> {
public:
    explicit ExpandedSbox(SboxRows rows) { icrypto::sboxInitRows(record(), rows); }
};

Status fromShared(int code) {
    // Codes other than success and overlap are folded into kCoreBadHandle, so a caller cannot tell
    // them apart.
    switch (code) {
        case icrypto::kOk:
            return kStatusOk;
        case icrypto::kBuffersOverlap:
            return kCoreBuffersOverlap;
        default:
            return kCoreBadHandle;
    }
}

// The shared inits take the key as a bare pointer, so its length has to be checked beforehand.
// kGost28147KeySize is a minimum; a longer key passes.
bool hasSboxAndKey(const ModeParams& params) {
    return params.sbox != nullptr && params.key.data() != nullptr &&
           params.key.size() >= icrypto::kGost28147KeySize;
}

bool hasIv(const ModeParams& params) {
    return params.iv.data() != nullptr && params.iv.size() >= icrypto::kGost28147BlockSize;
}

// A stream of GOST 28147-89 over one of the shared records (counter or
// CFB), wiped with it.
template <typename Record, int (*Crypt)(Record*, const uint8_t*, uint8_t*, size_t)>
class Gost28147Stream final : public CipherMode, public WipedRecord<Record> {
public:
    Result<size_t> process(std::span<const uint8_t> input, std::span<uint8_t> output) override {
        // Crypt is given one length and cannot see how much room output has, so this check must
        // come first.
        if (output.size() < input.size()) {
            return kCoreBufferTooSmall;
        }
        const Status status =
            fromShared(Crypt(this->record(), input.data(), output.data(), input.size()));
        if (status != kStatusOk) {
            return status;
        }
        return input.size();
    }
};

using Gost28147Gamma = Gost28147Stream<icrypto::CtrRecord, icrypto::ctrCrypt>;
using Gost28147Feedback = Gost28147Stream<icrypto::CfbRecord, icrypto::cfbCrypt>;

class Gost28147Mac final : public MacContext, public WipedRecord<icrypto::MacRecord> {
public:
    Status update(std::span<const uint8_t> data) override {
        return fromShared(icrypto::macUpdate(record(), data.data(), data.size()));
    }
    Status final(std::span<uint8_t> mac) override {
        if (mac.data() == nullptr || mac.size() < length()) {
            return kCoreBadHandle;
        }
        return fromShared(icrypto::macFinal(record(), mac.data()));
    }
    uint32_t length() const override { return icrypto::kGost28147MacSize; }
};

// The member allocated and started by init on its record; kCoreBadHandle
// when init refuses.
template <typename Interface, typename Member, typename Init>
Result<std::unique_ptr<Interface>> started(Init init) {
    // The member is made first and init fills the record inside it. If init refuses, the member is
    // destroyed on return and its partly filled record is wiped.
    std::unique_ptr<Member> member = makeNothrow<Member>();
    if (member == nullptr) {
        return kCoreNoMemory;
    }
    if (init(member->record()) != icrypto::kOk) {
        return kCoreBadHandle;
    }
    return std::unique_ptr<Interface>(std::move(member));
}

}  // namespace

Result<std::unique_ptr<CipherMode>> makeGost28147Gamma(const ModeParams& params) {
    if (!hasSboxAndKey(params) || !hasIv(params)) {
        return kCoreBadHandle;
    }
    const ExpandedSbox tables(params.sbox);
    return started<CipherMode, Gost28147Gamma>([&](icrypto::CtrRecord* record) {
        const int code =
            icrypto::ctrInit(record, tables.record(), params.iv.data(), params.key.data());
        // The first failure is the one returned: meshing is not set on a record that ctrInit
        // refused.
        return code != icrypto::kOk ? code : icrypto::ctrSetMeshing(record, params.meshing);
    });
}

Result<std::unique_ptr<CipherMode>> makeGost28147Cfb(const ModeParams& params) {
    if (!hasSboxAndKey(params) || !hasIv(params)) {
        return kCoreBadHandle;
    }
    const ExpandedSbox tables(params.sbox);
    // Unlike the counter, CFB has to know the direction, because ciphertext is what is fed back.
    // It takes the meshing flag as an init argument rather than through a second call.
    return started<CipherMode, Gost28147Feedback>([&](icrypto::CfbRecord* record) {
        return icrypto::cfbInit(record, tables.record(), params.iv.data(), params.key.data(),
                                params.direction == CipherDirection::kDecrypt, params.meshing);
    });
}

Result<std::unique_ptr<MacContext>> makeGost28147Mac(const ModeParams& params) {
    // macInit takes no IV, so params.iv is not checked and may be empty.
    if (!hasSboxAndKey(params)) {
        return kCoreBadHandle;
    }
    const ExpandedSbox tables(params.sbox);
    return started<MacContext, Gost28147Mac>([&](icrypto::MacRecord* record) {
        const int code = icrypto::macInit(record, tables.record(), params.key.data());
        return code != icrypto::kOk ? code : icrypto::macSetMeshing(record, params.meshing);
    });
}

}  // namespace kamvo
