#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

// The meeting point between a random-number generator that asks the user for
// typed characters, one at a time, and the short commands through which the
// web page sees each request and hands back the character typed.
//
// The generator runs on a thread of its own and blocks in onDeviceRequest
// until the page's answer arrives or the exchange stops; a command thread
// blocks in waitRequest until the generator asks or the exchange stops. One
// exchange runs at a time in the process (instance()); separate objects exist
// for tests.
class CharRequest {
public:
    // The process-wide exchange.
    static CharRequest& instance();

    // Begins an exchange; does nothing while one runs.
    void start();
    // Ends the exchange: a generator waiting for an answer gets -1, a command
    // waiting for a request gets -1.
    void stop();
    // Hands over the page's answer. An answer given while nothing is pending
    // is kept for the next request.
    void answer(int32_t value);
    // The pending request and its running number, or (-1, parameter) when the
    // exchange is not running or has stopped. Blocks while the exchange runs
    // and nothing is pending.
    std::pair<int32_t, int32_t> waitRequest();
    // The generator's side: publishes the request and waits for the answer;
    // -1 when the exchange stopped without one. The third and fourth values
    // are not used.
    int32_t onDeviceRequest(int32_t request, int32_t parameter, int32_t, int32_t);

    // onDeviceRequest of the process-wide exchange, as a plain function for the
    // generator's callback.
    static int32_t deviceRequestCallback(int32_t request, int32_t parameter, int32_t third,
                                         int32_t fourth);

private:
    // One lock over all fields: an answer that clears the pending flag must
    // never clear the flag of the generator's next request.
    std::mutex mutex_;
    std::condition_variable changed_;
    bool active_ = false;
    int32_t request_ = 0;
    bool pending_ = false;
    int32_t parameter_ = 0;
    int32_t answer_ = 0;
    bool answerReady_ = false;
};
