#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "pki/crypto/xor_words.h"

// The modes of GOST R 34.13-2015 over a block cipher of N bytes: CBC, CFB
// and OFB with a register of m bytes (a multiple of N, or at least N for
// CFB), CTR with a half-block IV, and the MAC with padding procedure 3.
// Each takes the cipher as a function (input, output, block count) and keeps
// its running state in the caller's buffers, so a message given in pieces
// is processed exactly as the whole message. Input and output may be the
// same buffer.
//
// A cipher that also offers a mode's whole-block run (as KuznyechikEncryptor
// and KuznyechikDecryptor of kuznyechik.h do) gets the runs that its
// one-block register allows handed to it, so that the cipher can take them
// on its widest road; what is left (partial blocks, longer registers) goes
// block by block as before.
namespace icrypto::gost3413 {

template <typename C>
concept HasCbcEncrypt = requires(const C c, uint8_t* r, const uint8_t* i, uint8_t* o, size_t n) {
    c.cbcEncrypt(r, i, o, n);
};
template <typename C>
concept HasCbcDecrypt = requires(const C c, uint8_t* r, const uint8_t* i, uint8_t* o, size_t n) {
    c.cbcDecrypt(r, i, o, n);
};
template <typename C>
concept HasCfb = requires(const C c, uint8_t* r, const uint8_t* i, uint8_t* o, size_t n) {
    c.cfb(true, r, i, o, n);
};
template <typename C>
concept HasOfb = requires(const C c, uint8_t* r, const uint8_t* i, uint8_t* o, size_t n) {
    c.ofb(r, i, o, n);
};
template <typename C>
concept HasCtr = requires(const C c, uint8_t* r, const uint8_t* i, uint8_t* o, size_t n) {
    c.ctr(r, i, o, n);
};
template <typename C>
concept HasMac = requires(const C c, uint8_t* r, const uint8_t* i, size_t n) {
    c.mac(r, i, n);
};

template <size_t N, typename Encrypt>
void cbcEncrypt(Encrypt encrypt, uint8_t* reg, size_t m, const uint8_t* input, uint8_t* output,
                size_t length) {
    if constexpr (HasCbcEncrypt<Encrypt>) {
        if (m == N) {
            encrypt.cbcEncrypt(reg, input, output, length / N);
            return;
        }
    }
    uint8_t block[N];
    for (size_t done = 0; done < length; done += N) {
        for (size_t i = 0; i < N; ++i) {
            block[i] = input[done + i] ^ reg[i];
        }
        encrypt(block, block, 1);
        std::memmove(reg, reg + N, m - N);
        std::memcpy(reg + m - N, block, N);
        std::memcpy(output + done, block, N);
    }
}

template <size_t N, typename Decrypt>
void cbcDecrypt(Decrypt decrypt, uint8_t* reg, size_t m, const uint8_t* input, uint8_t* output,
                size_t length) {
    if constexpr (HasCbcDecrypt<Decrypt>) {
        if (m == N) {
            decrypt.cbcDecrypt(reg, input, output, length / N);
            return;
        }
    }
    uint8_t cipher[N];
    uint8_t plain[N];
    for (size_t done = 0; done < length; done += N) {
        std::memcpy(cipher, input + done, N);
        decrypt(cipher, plain, 1);
        for (size_t i = 0; i < N; ++i) {
            plain[i] ^= reg[i];
        }
        std::memmove(reg, reg + N, m - N);
        std::memcpy(reg + m - N, cipher, N);
        std::memcpy(output + done, plain, N);
    }
}

// CFB with a segment of s bytes (s <= N): the gamma is E(MSB_N(R)), its
// first s bytes are used, and R = LSB_{m-s}(R) || C. position counts the
// gamma bytes used; s means none is ready.
template <size_t N, typename Encrypt>
void cfb(Encrypt encrypt, bool decrypt, uint8_t* reg, size_t m, size_t segment, uint8_t* gamma,
         uint32_t& position, const uint8_t* input, uint8_t* output, size_t length) {
    for (size_t done = 0; done < length; ++done) {
        if constexpr (HasCfb<Encrypt>) {
            // With m = s = N the register is the last ciphertext block.
            if (position == segment && segment == N && m == N && length - done >= N) {
                const size_t blocks = (length - done) / N;
                encrypt.cfb(decrypt, reg, input + done, output + done, blocks);
                done += blocks * N;
                if (done == length) {
                    break;
                }
            }
        }
        if (position == segment) {
            encrypt(reg, gamma, 1);
            std::memmove(reg, reg + segment, m - segment);
            position = 0;
        }
        const uint8_t in = input[done];
        const uint8_t out = in ^ gamma[position];
        // The ciphertext enters the register's tail as it is produced.
        reg[m - segment + position] = decrypt ? in : out;
        output[done] = out;
        ++position;
    }
}

template <size_t N, typename Encrypt>
void ofb(Encrypt encrypt, uint8_t* reg, size_t m, uint8_t* gamma, uint32_t& position,
         const uint8_t* input, uint8_t* output, size_t length) {
    for (size_t done = 0; done < length; ++done) {
        if constexpr (HasOfb<Encrypt>) {
            // With m = N the register is the last gamma block.
            if (position == N && m == N && length - done >= N) {
                const size_t blocks = (length - done) / N;
                encrypt.ofb(reg, input + done, output + done, blocks);
                done += blocks * N;
                if (done == length) {
                    break;
                }
            }
        }
        if (position == N) {
            encrypt(reg, gamma, 1);
            std::memmove(reg, reg + N, m - N);
            std::memcpy(reg + m - N, gamma, N);
            position = 0;
        }
        output[done] = input[done] ^ gamma[position++];
    }
}

// The counter is a whole block, incremented as a big-endian number; gamma
// holds Batch blocks made together; position Batch * N means none is ready.
template <size_t N>
void increment(uint8_t* counter) {
    for (size_t i = N; i-- > 0;) {
        if (++counter[i] != 0) {
            break;
        }
    }
}

template <size_t N, size_t Batch, typename Encrypt>
void ctr(Encrypt encrypt, uint8_t* counter, uint8_t* gamma, uint32_t& position,
         const uint8_t* input, uint8_t* output, size_t length) {
    constexpr size_t kGammaSize = N * Batch;
    size_t done = 0;
    if constexpr (HasCtr<Encrypt>) {
        // Whole blocks straight from the counter, once no gamma is left.
        while (done < length && position != kGammaSize) {
            output[done] = input[done] ^ gamma[position++];
            ++done;
        }
        const size_t blocks = (length - done) / N;
        encrypt.ctr(counter, input + done, output + done, blocks);
        done += blocks * N;
    }
    while (done < length) {
        if (position == kGammaSize) {
            for (size_t b = 0; b < Batch; ++b) {
                std::memcpy(gamma + N * b, counter, N);
                increment<N>(counter);
            }
            encrypt(gamma, gamma, Batch);
            position = 0;
        }
        if (position == 0 && length - done >= kGammaSize) {
            xorWords(input + done, gamma, output + done, kGammaSize);
            done += kGammaSize;
            position = kGammaSize;
            continue;
        }
        output[done] = input[done] ^ gamma[position++];
        ++done;
    }
}

template <size_t N>
struct MacState {
    uint8_t k1[N];
    uint8_t k2[N];
    uint8_t state[N];
    uint8_t held[N];  // the last complete block, kept back for the final
    uint8_t partial[N];
    uint32_t partialCount;
    uint32_t haveHeld;
};

// One bit left as a big-endian number, XORed with the constant B (its last
// byte) when the top bit falls out.
template <size_t N>
void shiftSubkey(const uint8_t* in, uint8_t* out, uint8_t b) {
    const bool carry = (in[0] & 0x80) != 0;
    for (size_t i = 0; i < N; ++i) {
        out[i] = static_cast<uint8_t>((in[i] << 1) | (i + 1 < N ? in[i + 1] >> 7 : 0));
    }
    if (carry) {
        out[N - 1] ^= b;
    }
}

template <size_t N, typename Encrypt>
void macInit(Encrypt encrypt, uint8_t b, MacState<N>& mac) {
    std::memset(&mac, 0, sizeof mac);
    uint8_t r[N] = {};
    encrypt(r, r, 1);
    shiftSubkey<N>(r, mac.k1, b);
    shiftSubkey<N>(mac.k1, mac.k2, b);
}

template <size_t N, typename Encrypt>
void macFold(Encrypt encrypt, MacState<N>& mac, const uint8_t* block) {
    for (size_t i = 0; i < N; ++i) {
        mac.state[i] ^= block[i];
    }
    encrypt(mac.state, mac.state, 1);
}

template <size_t N, typename Encrypt>
void macUpdate(Encrypt encrypt, MacState<N>& mac, const uint8_t* data, size_t length) {
    size_t done = 0;
    while (done < length) {
        if constexpr (HasMac<Encrypt>) {
            // Whole blocks while the partial block is empty: all but the last
            // of them are folded in one run, after the block held back
            // before them; the last is held back in turn.
            if (mac.partialCount == 0 && length - done >= N) {
                const size_t blocks = (length - done) / N;
                if (mac.haveHeld) {
                    encrypt.mac(mac.state, mac.held, 1);
                }
                encrypt.mac(mac.state, data + done, blocks - 1);
                std::memcpy(mac.held, data + done + N * (blocks - 1), N);
                mac.haveHeld = 1;
                done += N * blocks;
                continue;
            }
        }
        const size_t take = std::min(length - done, N - mac.partialCount);
        std::memcpy(mac.partial + mac.partialCount, data + done, take);
        mac.partialCount += static_cast<uint32_t>(take);
        done += take;
        if (mac.partialCount == N) {
            if (mac.haveHeld) {
                macFold<N>(encrypt, mac, mac.held);
            }
            std::memcpy(mac.held, mac.partial, N);
            mac.haveHeld = 1;
            mac.partialCount = 0;
        }
    }
}

// Writes the full last block E(state ^ last ^ K); the MAC is its leading
// bytes. A message of whole blocks ends with its last block under K1; any
// other, the empty message too, with its padded tail (80 00 ... 00 alone
// for the empty one) under K2, as the standard and CMAC have it.
template <size_t N, typename Encrypt>
void macFinal(Encrypt encrypt, MacState<N>& mac, uint8_t* out) {
    uint8_t last[N] = {};
    const uint8_t* k = mac.k1;
    if (mac.partialCount == 0 && mac.haveHeld) {
        std::memcpy(last, mac.held, N);
    } else {
        if (mac.haveHeld) {
            macFold<N>(encrypt, mac, mac.held);
        }
        std::memcpy(last, mac.partial, mac.partialCount);
        last[mac.partialCount] = 0x80;
        k = mac.k2;
    }
    for (size_t i = 0; i < N; ++i) {
        last[i] ^= k[i] ^ mac.state[i];
    }
    encrypt(last, out, 1);
}

}  // namespace icrypto::gost3413
