#include "signer/commands/char_request.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <utility>
#include <vector>

namespace char_request_test {

namespace {

using Request = std::pair<int32_t, int32_t>;

TEST(CharRequestExchange, WaitWithoutAnExchangeReturnsAtOnce) {
    CharRequest exchange;
    EXPECT_EQ(exchange.waitRequest(), Request(-1, 0));
}

// The generator asks for a few characters on its own thread, as an
// initialisation does, and the page answers each request in turn.
TEST(CharRequestExchange, PageAnswersEveryRequestOfTheGenerator) {
    CharRequest exchange;
    exchange.start();
    std::vector<int32_t> received;
    std::thread generator([&] {
        for (int32_t number = 1; number <= 20; ++number) {
            received.push_back(exchange.onDeviceRequest('a' + number % 26, number, 0, 0));
        }
        exchange.stop();
    });
    std::vector<Request> seen;
    for (Request request = exchange.waitRequest(); request.first != -1;
         request = exchange.waitRequest()) {
        seen.push_back(request);
        exchange.answer(request.first + 1000);
    }
    generator.join();
    ASSERT_EQ(seen.size(), 20u);
    for (int32_t number = 1; number <= 20; ++number) {
        EXPECT_EQ(seen[number - 1], Request('a' + number % 26, number));
        EXPECT_EQ(received[number - 1], 'a' + number % 26 + 1000);
    }
    // After the end the page hears -1 with parameter 0.
    EXPECT_EQ(exchange.waitRequest(), Request(-1, 0));
}

TEST(CharRequestExchange, AnswerGivenEarlyIsUsedForTheNextRequest) {
    CharRequest exchange;
    exchange.start();
    exchange.answer(42);
    // Does not wait: the answer is already there.
    EXPECT_EQ(exchange.onDeviceRequest(7, 1, 0, 0), 42);
    exchange.stop();
}

TEST(CharRequestExchange, StopEndsAWaitingGenerator) {
    CharRequest exchange;
    exchange.start();
    auto result =
        std::async(std::launch::async, [&] { return exchange.onDeviceRequest(5, 3, 0, 0); });
    EXPECT_EQ(exchange.waitRequest(), Request(5, 3));
    exchange.stop();
    EXPECT_EQ(result.get(), -1);
}

TEST(CharRequestExchange, StopEndsAWaitingCommand) {
    CharRequest exchange;
    exchange.start();
    auto waiting = std::async(std::launch::async, [&] { return exchange.waitRequest(); });
    exchange.stop();
    EXPECT_EQ(waiting.get(), Request(-1, 0));
}

TEST(CharRequestExchange, GeneratorWithoutExchangeDoesNotWait) {
    CharRequest exchange;
    EXPECT_EQ(exchange.onDeviceRequest(5, 3, 0, 0), -1);
}

TEST(CharRequestExchange, SecondStartLeavesTheRunningExchangeAlone) {
    CharRequest exchange;
    exchange.start();
    auto result =
        std::async(std::launch::async, [&] { return exchange.onDeviceRequest(9, 4, 0, 0); });
    EXPECT_EQ(exchange.waitRequest(), Request(9, 4));
    exchange.start();
    EXPECT_EQ(exchange.waitRequest(), Request(9, 4));
    exchange.answer(99);
    EXPECT_EQ(result.get(), 99);
    exchange.stop();
}

TEST(CharRequestExchange, ProcessWideCallbackUsesTheSharedExchange) {
    CharRequest& exchange = CharRequest::instance();
    exchange.start();
    std::thread generator([] {
        EXPECT_EQ(CharRequest::deviceRequestCallback(65, 1, 0, 0), 66);
        CharRequest::instance().stop();
    });
    EXPECT_EQ(exchange.waitRequest(), Request(65, 1));
    exchange.answer(66);
    generator.join();
    EXPECT_EQ(exchange.waitRequest(), Request(-1, 0));
}

}  // namespace

}  // namespace char_request_test
