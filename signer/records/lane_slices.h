#pragma once

// Long work of a crypto command (a large digest hashed in software) cut
// into slices, between which its request may let other servers' requests
// take the crypto lane first. A slice boundary exists only where the library
// holds no card or store: the code that knows so marks the work with a
// SliceBreaks scope, and the work calls betweenSlices after each slice.

#include "common/lane_slice.h"

// What a crypto command holds of the library's own lane (the mutex that
// keeps callers that run the library in their own process one command at a
// time), let go while its request waits for its turn on the caller's lane.
class LaneHold {
public:
    // False when it must be kept (a device stands half way through a
    // conversation): the request then keeps the caller's lane too.
    virtual bool letGo() = 0;
    // Called once after each letGo that answered true.
    virtual void takeBack() = 0;

protected:
    ~LaneHold() = default;
};

// Makes hold what the calling thread's command holds, for as long as the
// scope lives; scopes nest and the inner one wins.
class LaneHoldScope {
public:
    explicit LaneHoldScope(LaneHold& hold);
    ~LaneHoldScope();
    LaneHoldScope(const LaneHoldScope&) = delete;
    LaneHoldScope& operator=(const LaneHoldScope&) = delete;

private:
    LaneHold* previous_;
};

// Allows breaks between slices on the calling thread while it lives.
class SliceBreaks {
public:
    SliceBreaks();
    ~SliceBreaks();
    SliceBreaks(const SliceBreaks&) = delete;
    SliceBreaks& operator=(const SliceBreaks&) = delete;

private:
    bool previous_;
};

// After a slice, inside a SliceBreaks scope: the thread's lane hold is let
// go, whoever runs the request lets others' turns come first, and the hold
// is taken back. Nothing outside the scope, outside a request, or when the
// hold must be kept. Throws FunctionCanceled, the hold taken back, when the
// request is to go no further (requestMayGoOn).
void betweenSlices();
