// Who sent a request is learned without the server's event loop ever
// waiting: the loop asks only what answers at once, and the connection
// table, which may keep its reader waiting, is read on a scheduler thread
// while the loop and other servers go on.

#include "host/dispatcher/peer_lookup.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "common/site.h"
#include "tests/support/test_event.h"

namespace peer_lookup_test {

namespace {

using Kind = detector::KernelOwnerAnswer::Kind;
using Outcome = PeerLookup::Outcome;

// A kernel whose answer at once is set by the test, and whose connection
// table keeps its reader until the test lets it go.
class BlockingOwners : public PeerOwners {
public:
    detector::KernelOwnerAnswer ownerWithoutWaiting(const PeerConnection&) override {
        ++quickAsks;
        return atOnce;
    }
    std::optional<uid_t> ownerFromTable(const PeerConnection&) override {
        {
            std::lock_guard hold(mutex_);
            readers_.push_back(std::this_thread::get_id());
        }
        reading.set();
        EXPECT_TRUE(release.wait());
        if (tableFails) {
            throw detector::InternalError();
        }
        return tableOwner;
    }
    int tableReads() {
        std::lock_guard hold(mutex_);
        return static_cast<int>(readers_.size());
    }
    std::thread::id firstReader() {
        std::lock_guard hold(mutex_);
        return readers_.empty() ? std::thread::id() : readers_.front();
    }

    detector::KernelOwnerAnswer atOnce;  // unanswered
    std::optional<uid_t> tableOwner = ::geteuid();
    bool tableFails = false;
    std::atomic<int> quickAsks{0};
    testsupport::Event reading;
    testsupport::Event release;

private:
    std::mutex mutex_;
    std::deque<std::thread::id> readers_;
};

// A lookup whose return the test waits for.
struct Lookup {
    Lookup(PeerIdentity& identity, uint64_t connection)
        : request(identity, PeerConnection{{}, {}, connection}, [this] { back.set(); }) {}
    testsupport::Event back;
    PeerLookup request;
};

// A request of another server that runs at once and is done.
class QuickRequest : public ScheduledRequest {
public:
    RunOutcome run() noexcept override { return std::nullopt; }
    void finished() noexcept override { done.set(); }
    void refused() noexcept override { done.set(); }
    void withdrawn() noexcept override { done.set(); }
    testsupport::Event done;
};

class PeerLookupTest : public ::testing::Test {
protected:
    std::shared_ptr<BlockingOwners> owners = std::make_shared<BlockingOwners>();
    SocketOwnerIdentity identity{::geteuid(), owners};
};

// The loop's question never reads the table, however long the table would
// take; the lookup reads it on a scheduler thread, the submitting thread and
// another server's request going on meanwhile, and the answer it learned is
// the loop's next time without asking anyone.
TEST_F(PeerLookupTest, TheLoopNeverReadsTheTableAndTheLookupReadsItOnAThreadOfItsOwn) {
    const PeerConnection connection{{}, {}, 7};
    EXPECT_EQ(identity.sameUserWithoutWaiting(connection), std::nullopt);
    EXPECT_EQ(owners->tableReads(), 0);

    RequestScheduler::Limits limits;
    limits.generalAtOnce = 2;
    RequestScheduler scheduler(limits);
    Lookup lookup(identity, 7);
    ASSERT_TRUE(scheduler.submit(&lookup.request, peerLookupServer(7), WorkKind::kGeneral));
    ASSERT_TRUE(owners->reading.wait());
    EXPECT_NE(owners->firstReader(), std::this_thread::get_id());

    QuickRequest bank;
    ASSERT_TRUE(scheduler.submit(&bank, "https://bank.example", WorkKind::kGeneral));
    EXPECT_TRUE(bank.done.wait()) << "another server waited for the table";
    EXPECT_FALSE(lookup.back.isSet());

    owners->release.set();
    ASSERT_TRUE(lookup.back.wait());
    EXPECT_EQ(lookup.request.outcome(), Outcome::kSameUser);
    const int quickAsks = owners->quickAsks.load();
    EXPECT_EQ(identity.sameUserWithoutWaiting(connection), true);
    EXPECT_TRUE(identity.isSameUserPeer(connection));
    EXPECT_EQ(owners->quickAsks.load(), quickAsks);
    EXPECT_EQ(owners->tableReads(), 1);
}

// What comes back: another user, a table that cannot be read (with its
// error), and no table read at all when the kernel answered at once.
TEST_F(PeerLookupTest, OutcomesOfTheTableAndOfTheKernelsAnswerAtOnce) {
    RequestScheduler scheduler;
    owners->release.set();

    owners->tableOwner = ::geteuid() + 1;
    Lookup stranger(identity, 1);
    ASSERT_TRUE(scheduler.submit(&stranger.request, peerLookupServer(1), WorkKind::kGeneral));
    ASSERT_TRUE(stranger.back.wait());
    EXPECT_EQ(stranger.request.outcome(), Outcome::kOtherUser);
    EXPECT_EQ(identity.sameUserWithoutWaiting({{}, {}, 1}), false);

    owners->tableFails = true;
    Lookup unreadable(identity, 2);
    ASSERT_TRUE(scheduler.submit(&unreadable.request, peerLookupServer(2), WorkKind::kGeneral));
    ASSERT_TRUE(unreadable.back.wait());
    EXPECT_EQ(unreadable.request.outcome(), Outcome::kFailed);
    EXPECT_THROW(std::rethrow_exception(unreadable.request.failure()), detector::InternalError);
    // Nothing is remembered of a failure: the next request asks again.
    EXPECT_EQ(identity.sameUserWithoutWaiting({{}, {}, 2}), std::nullopt);

    const int reads = owners->tableReads();
    owners->atOnce = detector::KernelOwnerAnswer{Kind::kFound, ::geteuid()};
    EXPECT_EQ(identity.sameUserWithoutWaiting({{}, {}, 3}), true);
    owners->atOnce = detector::KernelOwnerAnswer{Kind::kFound, ::geteuid() + 1};
    EXPECT_EQ(identity.sameUserWithoutWaiting({{}, {}, 4}), false);
    owners->atOnce = detector::KernelOwnerAnswer{Kind::kNotFound, 0};
    EXPECT_EQ(identity.sameUserWithoutWaiting({{}, {}, 5}), false);
    EXPECT_FALSE(identity.isSameUserPeer({{}, {}, 6}));
    EXPECT_EQ(owners->tableReads(), reads);
}

// The lookups of one connection wait under that connection, whatever
// origins its requests name: beyond its own bound they are refused, and
// another connection's lookup still gets in. A client that leaves takes
// its waiting lookup back.
TEST_F(PeerLookupTest, LookupsWaitCountedPerConnection) {
    RequestScheduler::Limits limits;
    limits.generalAtOnce = 1;
    limits.waitingPerServer = 2;
    RequestScheduler scheduler(limits);
    Lookup reading(identity, 1);
    ASSERT_TRUE(scheduler.submit(&reading.request, peerLookupServer(1), WorkKind::kGeneral));
    ASSERT_TRUE(owners->reading.wait());

    Lookup first(identity, 1);
    Lookup second(identity, 1);
    Lookup beyond(identity, 1);
    Lookup otherConnection(identity, 2);
    EXPECT_TRUE(scheduler.submit(&first.request, peerLookupServer(1), WorkKind::kGeneral));
    EXPECT_TRUE(scheduler.submit(&second.request, peerLookupServer(1), WorkKind::kGeneral));
    EXPECT_FALSE(scheduler.submit(&beyond.request, peerLookupServer(1), WorkKind::kGeneral));
    EXPECT_EQ(beyond.request.outcome(), Outcome::kRefused);
    EXPECT_TRUE(
        scheduler.submit(&otherConnection.request, peerLookupServer(2), WorkKind::kGeneral));

    second.request.callerWent();
    scheduler.withdraw(&second.request);
    ASSERT_TRUE(second.back.wait());
    EXPECT_TRUE(second.request.callerGone());

    owners->release.set();
    for (Lookup* lookup : {&reading, &first, &otherConnection}) {
        ASSERT_TRUE(lookup->back.wait());
        EXPECT_EQ(lookup->request.outcome(), Outcome::kSameUser);
    }
    // The first of connection 1 read the table; its next found the answer.
    EXPECT_EQ(owners->tableReads(), 2);
}

TEST(PeerLookupServer, IsNoServerOfAnyOrigin) {
    const std::string server = peerLookupServer(5);
    EXPECT_NE(server, serverOf(server));
    EXPECT_NE(server, serverOf("https://" + server));
}

}  // namespace

}  // namespace peer_lookup_test
