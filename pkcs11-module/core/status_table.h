#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <span>

#include "pkcs11-module/core/status.h"

// Where a status of the module becomes the CKR value an entry point
// returns: the PKCS#11 answers as statuses, and the one table that gives
// every internal status its PKCS#11 code.
namespace kamvo {

// A PKCS#11 answer of the module's layers as a status, named by its CKR
// (kCkr<CKR_ARGUMENTS_BAD>): the inner functions speak Status alone, and an
// entry point turns the status into its CKR value once.
template <CK_RV ckr>
inline constexpr Status kCkr = statusOf(ckr);

// The answer an entry point names for the codes that have none of their own
// there, or none: then every code answers as its row says. Made from a CKR
// only by name, so that no number (a row's answer among them) stands in for
// it.
class Fallback {
public:
    constexpr Fallback() = default;
    constexpr explicit Fallback(CK_RV ckr) : ckr_(ckr), named_(true) {}
    constexpr bool named() const { return named_; }
    constexpr CK_RV ckr() const { return ckr_; }

private:
    CK_RV ckr_ = CKR_OK;
    bool named_ = false;
};
inline constexpr Fallback kNoFallback{};

// What a row of the status table tells the caller: a CKR, or the code itself
// for the rows whose codes reach the caller as they are (the certificate
// routines' own codes and the chain check's results, which their callers
// look for).
class RowAnswer {
public:
    constexpr RowAnswer(CK_RV ckr) : ckr_(ckr) {}  // NOLINT: a row's CKR reads as itself
    static constexpr RowAnswer codeAsItIs() { return RowAnswer(); }
    constexpr bool isCodeAsItIs() const { return asItIs_; }
    constexpr CK_RV ckr() const { return ckr_; }

private:
    constexpr RowAnswer() : asItIs_(true) {}
    CK_RV ckr_ = CKR_OK;
    bool asItIs_ = false;
};
inline constexpr RowAnswer kCodeAsItIs = RowAnswer::codeAsItIs();

// CKR values and success unchanged; a row whose own answer wins mapped
// whatever the fallback; any other code as the fallback, or without one as
// its row says, and a card's status word as a vendor-defined CKR (0x8000
// and the word).
CK_RV toCkr(Status status, Fallback fallback = kNoFallback);

// What decides a row's answer when the entry point names a fallback.
enum class FallbackRule : uint8_t {
    // The fallback, which says what the entry point was doing.
    kFallbackWins,
    // The row's answer: the code says more than any fallback could.
    kOwnAnswerWins,
};

// One row of the status table: the internal codes first..last and what the
// caller is told of them without a fallback and with one. Every code answers the same whether the
// data was being encrypted or decrypted.
struct StatusAnswer {
    uint32_t first;
    uint32_t last;
    RowAnswer answer;
    FallbackRule fallback;
};

// The rows in the order they are looked up: single codes, then families.
std::span<const StatusAnswer> statusTable();

// The status as it is when toCkr keeps or maps it, else the fallback: where
// a layer decides that any other failure is one PKCS#11 answer.
Status withFallback(Status status, Status fallback);

}  // namespace kamvo
