#include "host/dispatcher/sliced_hash.h"

#include <algorithm>
#include <utility>

#include "common/lane_slice.h"

SlicedHash::SlicedHash(std::shared_ptr<const void> keepBytes, const uint8_t* bytes,
                       RequestScheduler* lane, std::string server)
    : keepBytes_(std::move(keepBytes)),
      bytes_(bytes),
      lane_(lane),
      server_(std::move(server)),
      sliceBytes_(lane != nullptr ? lane->sliceBytes() : kLaneSliceBytes),
      cipher_(icrypto::kGost3411CryptoProSboxSet),
      hash_(cipher_, Bytes(icrypto::kGost3411DigestSize, 0)) {}

SlicedHash::~SlicedHash() = default;

void SlicedHash::ready(std::size_t size) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ready_ = size;
        if (!takeSliceTurn()) {
            return;
        }
    }
    queueSlice();
}

bool SlicedHash::takeSliceTurn() {
    // A slice takes what is ready, up to a whole one, once a sixteenth of
    // one waits: when the hash is faster than the body comes, it stays close
    // behind the body, and what the request hashes at the end on its own
    // turn is a small part of a slice, not up to a whole one behind a whole
    // one still under way. The wait for the first slice is most of what a
    // document costs beyond its hash: at 256 KiB it is a few milliseconds
    // of the body. Much smaller, and a slice's turn on the lane would cost
    // a share of its hashing.
    if (lane_ == nullptr || ended_ || sliceOut_ || ready_ - hashed_ < smallestSliceBytes()) {
        return false;
    }
    sliceOut_ = true;
    queueing_ = true;
    self_ = shared_from_this();
    return true;
}

void SlicedHash::queueSlice() {
    // A refusal calls refused() before submit returns, which may let the
    // last owner go.
    const std::shared_ptr<SlicedHash> keep = shared_from_this();
    lane_->submit(this, server_, WorkKind::kCrypto);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queueing_ = false;
    }
    changed_.notify_all();
}

RunOutcome SlicedHash::run() noexcept {
    std::size_t from = 0;
    std::size_t count = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ended_) {
            return {};
        }
        from = hashed_;
        count = std::min(ready_ - hashed_, sliceBytes_);
    }
    // Only the one slice under way touches the hash: finish() waits for it.
    hash_.update(bytes_ + from, count);
    std::lock_guard<std::mutex> lock(mutex_);
    hashed_ += count;
    return {};
}

void SlicedHash::finished() noexcept {
    std::shared_ptr<SlicedHash> keep;
    bool again = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        keep = std::move(self_);
        sliceOut_ = false;
        again = takeSliceTurn();
    }
    changed_.notify_all();
    if (again) {
        queueSlice();
    }
}

void SlicedHash::refused() noexcept {
    sliceGone();
}

void SlicedHash::withdrawn() noexcept {
    sliceGone();
}

void SlicedHash::sliceGone() noexcept {
    std::shared_ptr<SlicedHash> keep;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        keep = std::move(self_);
        sliceOut_ = false;
    }
    changed_.notify_all();
}

void SlicedHash::endSlices(std::unique_lock<std::mutex>& lock) {
    ended_ = true;
    changed_.wait(lock, [this] { return !queueing_; });
    if (sliceOut_) {
        // A queued slice leaves at once (withdrawn() runs here); one under
        // way sees ended_ or finishes its slice.
        lock.unlock();
        lane_->withdraw(this);
        lock.lock();
    }
}

Bytes SlicedHash::finish(std::size_t size) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_ = size;
    endSlices(lock);
    changed_.wait(lock, [this] { return !sliceOut_; });
    const std::size_t from = hashed_;
    lock.unlock();
    hash_.update(bytes_ + from, size - from);
    return hash_.final(false);
}

void SlicedHash::stop() {
    std::unique_lock<std::mutex> lock(mutex_);
    endSlices(lock);
}

std::size_t SlicedHash::hashed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return hashed_;
}
