// The module's requests handed to the scheduler and back through the C
// boundary, as the event loop sees them: a request done while the loop said
// it is awake is there for the loop's next look, and one done while the loop
// may sleep makes the descriptor readable; none is lost either way, and the
// descriptor is read empty with the requests it announced.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "common/message_catalog.h"
#include "host/dispatcher/process_request.h"
#include "host/dispatcher/quolt_dispatch.h"
#include "platform/testing/loopback_connection.h"
#include "tests/support/test_support.h"

namespace {

// A request the dispatcher answers without the signing library (the
// browser-setup page, unless another body is given), sent on a loopback
// connection of this process: the host's own user, whose requests are
// queued. A job of a made-up connection has no peer of the host's user.
class SetupPageJob {
public:
    enum class Peer { kHostsUser, kNobody };
    explicit SetupPageJob(Peer peer = Peer::kHostsUser) {
        if (peer == Peer::kHostsUser) {
            openConnection();
        } else {
            peer_.sin_family = AF_INET;
            peer_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            peer_.sin_port = htons(1);
            local_ = peer_;
        }
        job_.body = quolt_text_t{"", 0};
        job_.origin = quolt_text_t{"", 0};
        job_.uri = quolt_text_t{"/", 1};
        job_.peer = reinterpret_cast<const sockaddr*>(&peer_);
        job_.peer_len = sizeof(peer_);
        job_.local = reinterpret_cast<const sockaddr*>(&local_);
        job_.local_len = sizeof(local_);
        static uint64_t connections = 0;
        job_.connection_number = ++connections;
    }
    SetupPageJob& posting(const char* uri, const char* body, const char* origin) {
        job_.uri = quolt_text_t{uri, std::strlen(uri)};
        job_.body = quolt_text_t{body, std::strlen(body)};
        job_.origin = quolt_text_t{origin, std::strlen(origin)};
        return *this;
    }
    quolt_job_t* job() { return &job_; }

private:
    void openConnection() {
        testsupport::LoopbackConnection connection;
        ASSERT_NO_FATAL_FAILURE(testsupport::openLoopbackConnection(connection));
        socklen_t length = sizeof(peer_);
        ASSERT_EQ(
            ::getpeername(connection.accepted.get(), reinterpret_cast<sockaddr*>(&peer_), &length),
            0);
        length = sizeof(local_);
        ASSERT_EQ(
            ::getsockname(connection.accepted.get(), reinterpret_cast<sockaddr*>(&local_), &length),
            0);
        connection_ = std::move(connection);
    }

    testsupport::LoopbackConnection connection_;
    sockaddr_in peer_{};
    sockaddr_in local_{};
    quolt_job_t job_{};
};

bool readable(int descriptor, int timeoutMs) {
    pollfd entry{descriptor, POLLIN, 0};
    return ::poll(&entry, 1, timeoutMs) == 1;
}

// Takes what is done until the request comes back; the time limit is only a
// safety net.
quolt_job_t* takeUntilBack(quolt_job_t* expected) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < giveUp) {
        if (quolt_job_t* done = quolt_scheduler_take_done()) {
            return done;
        }
        // The loop's word holds until a take finds nothing: said again, as
        // the module says it at every hand-over.
        quolt_scheduler_loop_awake();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "request " << expected << " never came back";
    return nullptr;
}

class ScheduledRequestsTest : public ::testing::Test {
protected:
    void SetUp() override {
        descriptor_ = quolt_scheduler_open();
        ASSERT_GE(descriptor_, 0);
    }
    void TearDown() override { quolt_scheduler_close(); }

    testsupport::ScopedHome home_;
    int descriptor_ = -1;
};

TEST_F(ScheduledRequestsTest, DoneWhileTheLoopIsAwakeIsTakenOnItsLookElseItIsWoken) {
    SetupPageJob awake;
    quolt_scheduler_loop_awake();
    ASSERT_EQ(quolt_scheduler_submit(awake.job()), 0);
    quolt_job_t* done = takeUntilBack(awake.job());
    ASSERT_EQ(done, awake.job());
    EXPECT_EQ(done->next_done, nullptr);
    EXPECT_EQ(done->reply.status, 200);
    EXPECT_GT(done->reply.len, 0u);
    EXPECT_FALSE(readable(descriptor_, 0));
    quolt_reply_free(&done->reply);
    // Nothing left: the loop may sleep now, and says so by taking nothing.
    EXPECT_EQ(quolt_scheduler_take_done(), nullptr);

    SetupPageJob asleep;
    ASSERT_EQ(quolt_scheduler_submit(asleep.job()), 0);
    ASSERT_TRUE(readable(descriptor_, 30000));
    done = quolt_scheduler_take_done();
    ASSERT_EQ(done, asleep.job());
    quolt_reply_free(&done->reply);
    EXPECT_EQ(quolt_scheduler_take_done(), nullptr);
    EXPECT_FALSE(readable(descriptor_, 0));
}

// A client that leaves: its request comes back once, with no reply for
// anybody or with the reply it had, and the descriptor is left as the
// protocol says.
TEST_F(ScheduledRequestsTest, AWithdrawnRequestComesBackOnce) {
    SetupPageJob leaving;
    ASSERT_EQ(quolt_scheduler_submit(leaving.job()), 0);
    quolt_scheduler_withdraw(leaving.job());
    ASSERT_TRUE(readable(descriptor_, 30000));
    quolt_job_t* done = quolt_scheduler_take_done();
    ASSERT_EQ(done, leaving.job());
    EXPECT_EQ(done->next_done, nullptr);
    quolt_reply_free(&done->reply);
    EXPECT_EQ(quolt_scheduler_take_done(), nullptr);
    EXPECT_FALSE(readable(descriptor_, 0));
}

// Another user's request is answered on the submitting thread with the
// answer for another user, holding nothing of the scheduler: the setup page
// keeps its text, anything else is refused with 403.
TEST_F(ScheduledRequestsTest, AnotherUsersRequestIsAnsweredAtOnceAndNeverQueued) {
    SetupPageJob page(SetupPageJob::Peer::kNobody);
    SetupPageJob window(SetupPageJob::Peer::kNobody);
    window.posting("/v1/gui/select_file", R"({"params":{"title":"t"}})", "https://bank.example");
    quolt_scheduler_loop_awake();
    ASSERT_EQ(quolt_scheduler_submit(page.job()), 0);
    ASSERT_EQ(quolt_scheduler_submit(window.job()), 0);
    EXPECT_EQ(hostScheduler()->counts().waiting, 0u);
    EXPECT_EQ(hostScheduler()->counts().running, 0u);

    quolt_job_t* done = quolt_scheduler_take_done();
    ASSERT_NE(done, nullptr) << "not answered at once";
    ASSERT_NE(done->next_done, nullptr) << "not answered at once";
    EXPECT_EQ(done->next_done->next_done, nullptr);
    for (quolt_job_t* job = done; job != nullptr; job = job->next_done) {
        const std::string body(job->reply.body, job->reply.len);
        if (job == window.job()) {
            EXPECT_EQ(job->reply.status, 403);
            EXPECT_NE(body.find("\"code\":102"), std::string::npos) << body;
        } else {
            EXPECT_EQ(job, page.job());
            EXPECT_EQ(job->reply.status, 200);
            EXPECT_EQ(body, libraryMessages.textString("QS-008001"));
        }
        quolt_reply_free(&job->reply);
    }
    EXPECT_EQ(quolt_scheduler_take_done(), nullptr);
}

}  // namespace
