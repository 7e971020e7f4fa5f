#include "platform/commit_queue.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/file_text.hpp"
#include "support/scratch_dir.hpp"

namespace orvanta {
namespace {

using testing::slurp;

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::function<void(const ContentSink&)> text(std::string content) {
    return [content = std::move(content)](const ContentSink& sink) { sink(content); };
}

class CommitQueueTest : public ::testing::Test {
protected:
    // Every name in the directory, sorted: temporary files included.
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir)) {
            found.push_back(entry.path().filename().string());
        }
        std::sort(found.begin(), found.end());
        return found;
    }

    // A target the rename cannot replace: a directory with something in it.
    void block(const fs::path& target) const { fs::create_directories(target / "inside"); }

    testing::ScratchDir scratch{"orvanta-commit"};
    const fs::path dir = scratch.path();
    const fs::path a = dir / "a.json";
    const fs::path b = dir / "b.json";
};

TEST_F(CommitQueueTest, EachTargetEndsWithItsLastWrite) {
    CommitQueue queue;
    for (int i = 0; i < 200; ++i) {
        queue.write(i % 2 == 0 ? a : b, text(std::to_string(i)), 0600);
    }
    queue.wait();
    EXPECT_EQ(slurp(a), "198");
    EXPECT_EQ(slurp(b), "199");
    EXPECT_THAT(names(), ElementsAre("a.json", "b.json")) << "superseded files leave nothing behind";
    EXPECT_TRUE(queue.flush().empty());
}

TEST_F(CommitQueueTest, AFailureWhileStagingRaisesAtTheCallAndKeepsTheEarlierFile) {
    CommitQueue queue;
    queue.write(a, text("old"), 0600);
    EXPECT_THROW(queue.write(
                     a,
                     [](const ContentSink& sink) {
                         sink("half");
                         throw std::runtime_error("serialisation failed");
                     },
                     0600),
                 std::runtime_error);
    std::ofstream(dir / "plain") << "a file, not a directory";
    try {
        queue.write(dir / "plain" / "c.json", text("x"), 0600);
        ADD_FAILURE() << "expected a failure";
    } catch (const fs::filesystem_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("c.json"));
    }
    queue.wait();
    EXPECT_EQ(slurp(a), "old");
    EXPECT_THAT(names(), ElementsAre("a.json", "plain"));
    EXPECT_TRUE(queue.flush().empty());
}

TEST_F(CommitQueueTest, AFailedCommitIsRaisedByTheNextWriteOfItsTarget) {
    CommitQueue queue;
    block(a);
    queue.write(a, text("first"), 0600);  // staged fine; the rename will fail
    queue.wait();
    queue.write(b, text("other"), 0600);  // another target hears nothing of it
    fs::remove_all(a);
    try {
        queue.write(a, text("second"), 0600);
        ADD_FAILURE() << "expected the earlier failure";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.path1(), a);
        EXPECT_THAT(e.what(), HasSubstr("cannot replace"));
    }
    queue.wait();
    EXPECT_EQ(slurp(a), "second") << "the write that raised was still queued";
    EXPECT_TRUE(queue.flush().empty()) << "a failure is told once";
    EXPECT_THAT(names(), ElementsAre("a.json", "b.json"));
}

TEST_F(CommitQueueTest, FlushHandsOutFailuresNobodyWasToldOfOnce) {
    CommitQueue queue;
    block(a);
    queue.write(a, text("lost"), 0600);
    const auto failures = queue.flush();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].path1(), a);
    EXPECT_TRUE(queue.flush().empty());
    EXPECT_THAT(names(), ElementsAre("a.json")) << "the staged file is removed";
}

TEST_F(CommitQueueTest, DestroyingTheQueueCommitsWhatWaits) {
    {
        CommitQueue queue;
        for (int i = 0; i < 20; ++i) {
            queue.write(a, text("v" + std::to_string(i)), 0640);
        }
    }
    EXPECT_EQ(slurp(a), "v19");
    EXPECT_EQ(fs::status(a).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_THAT(names(), ElementsAre("a.json"));
}

TEST_F(CommitQueueTest, AWaiterIsCalledOnlyOnceWhatWasWrittenBeforeItIsOnDisk) {
    std::mutex seen_mutex;
    std::vector<std::string> seen(100);  // what each waiter found on disk, by the order they registered
    std::atomic<int> called = 0;
    CommitQueue queue;  // last, so it is gone before what its waiters touch
    for (int i = 0; i < 100; ++i) {
        // Writes to the same target supersede one another while they wait; each waiter still needs its own.
        queue.write(a, text(std::to_string(i)), 0600);
        queue.when_committed([&, i](const std::optional<fs::filesystem_error>&) {
            const std::lock_guard lock(seen_mutex);
            seen[i] = slurp(a);
            ++called;
        });
    }
    queue.wait();
    ASSERT_EQ(called.load(), 100);
    for (int i = 0; i < 100; ++i) {
        EXPECT_GE(std::stoi(seen[i]), i) << "waiter " << i << " was called before its write was on disk";
    }

    // Nothing waiting: the waiter is called at once, on the caller's thread.
    std::thread::id caller;
    queue.when_committed(
        [&caller](const std::optional<fs::filesystem_error>&) { caller = std::this_thread::get_id(); });
    EXPECT_EQ(caller, std::this_thread::get_id());
}

// A disk double: every flush after the first `healthy` ones fails with EIO; flushes may be held until `release`, so
// that a test can act while a batch is on its way to disk.
struct FlakyDisk {
    static inline std::atomic<int> healthy = std::numeric_limits<int>::max();
    static inline std::atomic<int> flushes = 0;
    static inline std::mutex mutex;
    static inline std::condition_variable changed;
    static inline bool holding = false;
    static inline bool held = false;  // a flush is waiting to be released

    static int flush(int fd) {
        {
            std::unique_lock lock(mutex);
            held = true;
            changed.notify_all();
            changed.wait(lock, [] { return !holding; });
            held = false;
        }
        if (++flushes > healthy) {
            errno = EIO;
            return -1;
        }
        return ::fsync(fd);
    }
    static void hold() {
        const std::lock_guard lock(mutex);
        holding = true;
    }
    // Waits until the queue's thread is inside a flush that `hold` stopped.
    static void wait_until_held() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [] { return held; });
    }
    static void release() {
        {
            const std::lock_guard lock(mutex);
            holding = false;
        }
        changed.notify_all();
    }
    static void reset() {
        release();
        healthy = std::numeric_limits<int>::max();
        flushes = 0;
    }
};

// What each waiter was told, by the order they registered: "" for on disk, else the failure's text.
class Told {
public:
    CommitQueue::Settled waiter(std::size_t index) {
        return [this, index](const std::optional<fs::filesystem_error>& failure) {
            const std::lock_guard lock(mutex_);
            if (told_.size() <= index) {
                told_.resize(index + 1);
            }
            told_[index] = failure ? std::string(failure->what()) : std::string();
        };
    }
    std::vector<std::optional<std::string>> all() {
        const std::lock_guard lock(mutex_);
        return told_;
    }

private:
    std::mutex mutex_;
    std::vector<std::optional<std::string>> told_;
};

class GroupCommitTest : public CommitQueueTest {
protected:
    void SetUp() override { FlakyDisk::reset(); }
    void TearDown() override { FlakyDisk::reset(); }

    // Appends `line` to `file`, as a log writer does before asking for the flush.
    static void append(const fs::path& file, const std::string& line) { std::ofstream(file, std::ios::app) << line; }

    const fs::path log = dir / "log.jsonl";
};

TEST_F(GroupCommitTest, WritersWaitingTogetherShareOneBatch) {
    Told told;
    CommitQueue queue(&FlakyDisk::flush);
    FlakyDisk::hold();
    append(log, "0\n");
    queue.sync(log);  // a first batch, held inside its flush
    FlakyDisk::wait_until_held();
    const int before = FlakyDisk::flushes;
    // Twenty writers arrive while it is on its way: each appends its line, replaces the memory and waits.
    for (std::size_t i = 0; i < 20; ++i) {
        append(log, std::to_string(i + 1) + "\n");
        queue.sync(log);
        queue.write(a, text("state " + std::to_string(i + 1)), 0600);
        queue.when_committed(told.waiter(i));
    }
    EXPECT_THAT(told.all(), ::testing::IsEmpty()) << "nobody is settled before their batch reached the disk";
    FlakyDisk::release();
    queue.wait();
    EXPECT_THAT(told.all(), ::testing::Each(std::optional<std::string>(""))) << "every waiter is told: on disk";
    EXPECT_EQ(told.all().size(), 20u);
    // The first batch's log flush; then one batch for all twenty: the log, the replacement and its directory.
    EXPECT_EQ(FlakyDisk::flushes - before, 1 + 3);
    EXPECT_EQ(slurp(a), "state 20");
    EXPECT_THAT(names(), ElementsAre("a.json", "log.jsonl"));
}

TEST_F(GroupCommitTest, WhatIsWrittenTogetherLeavesInOneBatch) {
    CommitQueue queue(&FlakyDisk::flush);
    {
        const CommitQueue::Together together(queue);
        append(log, "1\n");
        queue.sync(log);
        // Time enough for the queue's thread to take the log alone, were it free to.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(FlakyDisk::flushes, 0) << "no batch leaves while writes are being made together";
        queue.write(a, text("state 1"), 0600);
    }
    queue.wait();
    // One batch: the log, the replacement and its directory.
    EXPECT_EQ(FlakyDisk::flushes, 3);
    EXPECT_EQ(slurp(a), "state 1");
    EXPECT_EQ(slurp(log), "1\n");
}

TEST_F(GroupCommitTest, AWaiterArrivingDuringACommitIsSettledOnlyByTheNextOne) {
    Told told;
    CommitQueue queue(&FlakyDisk::flush);
    FlakyDisk::hold();
    queue.write(a, text("first"), 0600);
    queue.when_committed(told.waiter(0));
    FlakyDisk::wait_until_held();  // "first" is on its way
    queue.write(a, text("second"), 0600);
    std::string seen_by_second;
    queue.when_committed(
        [&](const std::optional<fs::filesystem_error>& failure) { seen_by_second = failure ? "failed" : slurp(a); });
    FlakyDisk::release();
    queue.wait();
    EXPECT_EQ(told.all(), (std::vector<std::optional<std::string>>{""}));
    EXPECT_EQ(seen_by_second, "second") << "settled by the batch that carried its own write";
}

TEST_F(GroupCommitTest, AFailingFlushFailsEveryWaiterOfItsBatchAndNoOther) {
    Told told;
    CommitQueue queue(&FlakyDisk::flush);
    queue.write(a, text("1"), 0600);
    queue.wait();
    FlakyDisk::hold();
    append(log, "x\n");
    queue.sync(log);
    queue.when_committed(told.waiter(0));
    FlakyDisk::wait_until_held();
    FlakyDisk::healthy = FlakyDisk::flushes + 1;  // the batch on its way succeeds, the next one fails
    // These three go together in the batch that fails.
    for (std::size_t i = 1; i <= 3; ++i) {
        append(log, std::to_string(i) + "\n");
        queue.sync(log);
        queue.write(a, text(std::to_string(i + 1)), 0600);
        queue.when_committed(told.waiter(i));
    }
    FlakyDisk::release();
    queue.wait();
    const auto all = told.all();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0], "") << "the batch before the failure was on disk";
    for (std::size_t i = 1; i <= 3; ++i) {
        ASSERT_TRUE(all[i].has_value());
        EXPECT_THAT(*all[i], HasSubstr("cannot flush")) << "every waiter of the batch hears what failed";
        EXPECT_THAT(*all[i], HasSubstr("log.jsonl")) << "and where: the first failure of its writes";
    }
    EXPECT_EQ(slurp(a), "1") << "the file that failed to commit keeps its earlier content";
    EXPECT_TRUE(queue.flush().empty()) << "a failure told to its waiters is not told again";
    EXPECT_THAT(names(), ElementsAre("a.json", "log.jsonl"));

    // The disk is back: the next batch and its waiter succeed.
    FlakyDisk::healthy = std::numeric_limits<int>::max();
    append(log, "4\n");
    queue.sync(log);
    queue.write(a, text("5"), 0600);
    queue.when_committed(told.waiter(4));
    queue.wait();
    EXPECT_EQ(told.all()[4], "");
    EXPECT_EQ(slurp(a), "5");
}

TEST_F(GroupCommitTest, AFailureNobodyWaitedForIsRaisedByTheNextSyncOfItsFile) {
    CommitQueue queue(&FlakyDisk::flush);
    append(log, "x\n");
    FlakyDisk::healthy = 0;
    queue.sync(log);
    queue.wait();
    FlakyDisk::healthy = std::numeric_limits<int>::max();
    try {
        queue.sync(log);
        ADD_FAILURE() << "expected the earlier failure";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.path1(), log);
    }
    queue.wait();
    EXPECT_TRUE(queue.flush().empty());
    // A file that is not there cannot be flushed: a failure, not a silent success, even for a waiter that comes
    // after the batch failed.
    Told told;
    queue.sync(dir / "missing.jsonl");
    queue.wait();
    queue.when_committed(told.waiter(0));
    ASSERT_EQ(told.all().size(), 1u);
    EXPECT_THAT(told.all()[0].value_or(""), HasSubstr("missing.jsonl"));
    EXPECT_TRUE(queue.flush().empty());
}

}  // namespace
}  // namespace orvanta
