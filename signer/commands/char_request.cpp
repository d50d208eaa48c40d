#include "signer/commands/char_request.h"

CharRequest& CharRequest::instance() {
    static CharRequest exchange;
    return exchange;
}

void CharRequest::start() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (active_) {
        return;
    }
    active_ = true;
    pending_ = false;
    parameter_ = 0;
    answerReady_ = false;
}

void CharRequest::stop() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        active_ = false;
        pending_ = false;
        parameter_ = 0;
        answerReady_ = false;
    }
    changed_.notify_all();
}

void CharRequest::answer(int32_t value) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        answer_ = value;
        answerReady_ = true;
        pending_ = false;
    }
    changed_.notify_all();
}

std::pair<int32_t, int32_t> CharRequest::waitRequest() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !active_ || pending_; });
    return {pending_ ? request_ : -1, parameter_};
}

int32_t CharRequest::onDeviceRequest(int32_t request, int32_t parameter, int32_t, int32_t) {
    std::unique_lock<std::mutex> lock(mutex_);
    request_ = request;
    parameter_ = parameter;
    pending_ = true;
    changed_.notify_all();
    if (active_) {
        changed_.wait(lock, [this] { return answerReady_ || !active_; });
    }
    const int32_t result = answerReady_ ? answer_ : -1;
    pending_ = false;
    parameter_ = 0;
    answerReady_ = false;
    return result;
}

int32_t CharRequest::deviceRequestCallback(int32_t request, int32_t parameter, int32_t third,
                                           int32_t fourth) {
    return instance().onDeviceRequest(request, parameter, third, fourth);
}
