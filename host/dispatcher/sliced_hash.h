#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/bytes.h"
#include "host/dispatcher/request_scheduler.h"
#include "pki/crypto/gost3411.h"

// The GOST R 34.11-94 (CryptoPro) digest of bytes that grow while a request
// body arrives, hashed a slice at a time as short jobs on the crypto lane,
// charged to the body's server: the hash keeps up with the body without a
// thread of its own, holds the lane only while it hashes, and a body that
// comes slowly holds nothing between its slices. Slices run one at a time,
// in order; what no slice has hashed when the request asks for the digest
// (a slice the scheduler refused, or the last bytes) is hashed then, on the
// request's own turn.
//
// Made with make_shared: a slice under way keeps the hash, and the bytes it
// reads, until it ends.
class SlicedHash : public std::enable_shared_from_this<SlicedHash>, private ScheduledRequest {
public:
    // bytes stays put and readable up to what ready() names; it is kept
    // alive by the hash as long as a slice may read it. The lane outlives
    // the hash; without one every byte is hashed by finish().
    SlicedHash(std::shared_ptr<const void> keepBytes, const uint8_t* bytes, RequestScheduler* lane,
               std::string server);
    ~SlicedHash() override;
    SlicedHash(const SlicedHash&) = delete;
    SlicedHash& operator=(const SlicedHash&) = delete;

    // The bytes [0, size) are ready; a slice of what is ready, up to a
    // whole one (the lane's sliceBytes), is queued when at least a
    // sixteenth of one waits and none is queued or under way.
    void ready(std::size_t size);

    // The bytes of a whole slice, and the least a slice is queued for.
    std::size_t sliceBytes() const { return sliceBytes_; }
    std::size_t smallestSliceBytes() const { return std::max<std::size_t>(sliceBytes_ / 16, 1); }

    // The digest of the size bytes, least significant byte first; after
    // this no slice runs. Called on the request's turn on the lane.
    Bytes finish(std::size_t size);

    // No digest will be asked for: a queued slice leaves its queue, and one
    // under way ends with its slice.
    void stop();

    // How many bytes the slices have hashed so far.
    std::size_t hashed() const;

private:
    RunOutcome run() noexcept override;
    void finished() noexcept override;
    void refused() noexcept override;
    void withdrawn() noexcept override;

    // Under mutex_: whether a slice is to be queued now; marks it queued.
    bool takeSliceTurn();
    // Queues the slice marked by takeSliceTurn, without mutex_.
    void queueSlice();
    // A slice left the scheduler, run or not; the last may free the hash.
    void sliceGone() noexcept;
    // Withdraws a queued slice and waits until none is queued or under way.
    void endSlices(std::unique_lock<std::mutex>& lock);

    const std::shared_ptr<const void> keepBytes_;
    const uint8_t* const bytes_;
    RequestScheduler* const lane_;
    const std::string server_;
    const std::size_t sliceBytes_;
    const icrypto::Gost28147 cipher_;
    icrypto::Gost3411 hash_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t ready_ = 0;
    std::size_t hashed_ = 0;
    // A slice is queued or under way (it owns self_ then), or is being
    // handed to the scheduler.
    bool sliceOut_ = false;
    bool queueing_ = false;
    // finish() or stop() was called: no slice is queued any more.
    bool ended_ = false;
    std::shared_ptr<SlicedHash> self_;
};
