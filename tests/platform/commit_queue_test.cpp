#include "platform/commit_queue.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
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
        queue.when_committed([&, i] {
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
    queue.when_committed([&caller] { caller = std::this_thread::get_id(); });
    EXPECT_EQ(caller, std::this_thread::get_id());
}

}  // namespace
}  // namespace orvanta
