/*
 * Keeps two settings for each thread, the current lane hold and whether breaks are allowed; the
 * scopes set them and restore the earlier value on exit, and betweenSlices reads both.
 */
#include "signer/records/lane_slices.h"

#include "signer/records/provider_errors.h"
#include "signer/records/request_site.h"

namespace {

thread_local LaneHold* currentHold = nullptr;
thread_local bool breaksAllowed = false;

}  // namespace

LaneHoldScope::LaneHoldScope(LaneHold& hold) : previous_(currentHold) {
    currentHold = &hold;
}

LaneHoldScope::~LaneHoldScope() {
    currentHold = previous_;
}

SliceBreaks::SliceBreaks() : previous_(breaksAllowed) {
    breaksAllowed = true;
}

SliceBreaks::~SliceBreaks() {
    breaksAllowed = previous_;
}

void betweenSlices() {
    if (!breaksAllowed) {
        return;
    }
    // With no hold set the yield still happens; a hold that refuses to go skips both the yield and
    // the cancellation check.
    LaneHold* const hold = currentHold;
    if (hold != nullptr && !hold->letGo()) {
        return;
    }
    yieldCryptoLane();
    if (hold != nullptr) {
        hold->takeBack();
    }
    // Its caller has gone, or the caller stops: the rest of the work would
    // answer nobody.
    if (!requestMayGoOn()) {
        throw FunctionCanceled();
    }
}
