#include "signer/keystore/digest_std.h"

#include <algorithm>

#include "common/algorithm_entries.h"
#include "common/shared_constants.h"
#include "pki/x509_errors.h"
#include "signer/records/lane_slices.h"
#include "signer/records/provider_errors.h"
#include "signer/records/request_site.h"

namespace {

// Slice by slice: between two, the request may let others take the lane.
// The slice is what the lane of whoever runs the request hashes in a slice's
// time, asked before each: the first may be what is left of a turn the
// request began with other work.
template <typename Hash>
void updateInSlices(Hash& hash, const Bytes& data) {
    for (size_t at = 0; at < data.size();) {
        if (at > 0) {
            betweenSlices();
        }
        const size_t slice = std::min(laneSliceBytes(), data.size() - at);
        hash.update(data.data() + at, slice);
        at += slice;
    }
}

}  // namespace

DigestStd::Kind DigestStd::kindOf(const Algorithm& algorithm) {
    if (algorithm.empty()) {
        return Kind::kNone;
    }
    static const Algorithm gost(algorithms::kGost3411_94);
    if (algorithm == gost) {
        return Kind::kGost;
    }
    return algorithm.isSha() ? Kind::kSha : Kind::kOther;
}

void DigestStd::init(const Algorithm& algorithm, std::string_view paramsOid) {
    algorithm_ = algorithm;
    kind_ = kindOf(algorithm);
    // A failed init must not leave the previous message's context usable.
    gost_.reset();
    sha_.reset();
    switch (kind_) {
        case Kind::kGost: {
            int sboxSet = 0;
            if (paramsOid == oid::kGost3411_94CryptoProParamSet) {
                sboxSet = icrypto::kGost3411CryptoProSboxSet;
            } else if (paramsOid == oid::kGost3411_94TestParamSet) {
                sboxSet = icrypto::kGost3411TestSboxSet;
            } else {
                throw Gost3410ECParamsUnsupported(std::string(paramsOid));
            }
            const icrypto::Gost28147 cipher(sboxSet);
            gost_ = std::make_shared<icrypto::Gost3411>(cipher, Bytes(32, 0));
            return;
        }
        case Kind::kSha:
            try {
                sha_ = icrypto::makeShaEngine(algorithm.oid());
            } catch (const icrypto::UnsupportedShaAlgorithm&) {
                throw UnsupportedAlgorithm(algorithm.name());
            }
            sha_->init();
            return;
        case Kind::kNone:
        case Kind::kOther:
            break;
    }
    throw UnsupportedAlgorithm(algorithm.name());
}

// Data cut short between two slices (its request cancelled) leaves no
// context behind: a later final would be the digest of part of the data.
template <typename Hash>
void DigestStd::updateOrForget(Hash& hash, const Bytes& data) {
    try {
        updateInSlices(hash, data);
    } catch (...) {
        gost_.reset();
        sha_.reset();
        throw;
    }
}

void DigestStd::update(const Bytes& data) {
    switch (kind_) {
        case Kind::kGost:
            if (!gost_) {
                throw DigestContextNotInitialized();
            }
            updateOrForget(*gost_, data);
            return;
        case Kind::kSha:
            if (!sha_) {
                throw DigestContextNotInitialized();
            }
            updateOrForget(*sha_, data);
            return;
        case Kind::kNone:
            throw DigestContextNotInitialized();
        case Kind::kOther:
            break;
    }
    throw UnsupportedAlgorithm(algorithm_.name());
}

Bytes DigestStd::doFinal(bool reverse) {
    switch (kind_) {
        case Kind::kGost:
            if (!gost_) {
                throw DigestContextNotInitialized();
            }
            return gost_->final(reverse);
        case Kind::kSha: {
            if (!sha_) {
                throw DigestContextNotInitialized();
            }
            Bytes digest = sha_->final();
            if (reverse) {
                std::reverse(digest.begin(), digest.end());
            }
            return digest;
        }
        case Kind::kNone:
            throw DigestContextNotInitialized();
        case Kind::kOther:
            break;
    }
    throw UnsupportedAlgorithm(algorithm_.name());
}
