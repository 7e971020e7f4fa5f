#pragma once
// Whole-file replacement whose wait for the disk happens off the caller's thread. `write` stages the new content
// beside the target at once, so a full disk, a missing permission or a vanished directory raise at the call as they
// would for write_file_atomic; the queue's own thread then flushes each staged file to disk and renames it over its
// target, in the order they were written. A target keeps its earlier content until then, never a torn one.
//
// A staged file still waiting when a newer one for the same target arrives is dropped: the newer content is what
// the target must end up holding, and the disk is spared the older.
//
// A commit that fails cannot raise at the call that staged it, which has returned; it is raised by the next `write`
// of the same target (after that write is queued, so nothing new is held back), or handed out by `flush`.

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/atomic_file.hpp"

namespace orvanta {

class CommitQueue {
public:
    CommitQueue() = default;
    CommitQueue(const CommitQueue&) = delete;
    CommitQueue& operator=(const CommitQueue&) = delete;
    // Commits what is waiting, then stops the thread.
    ~CommitQueue();

    // Stages `produce`'s content for `path` (raising as write_file_atomic does, leaving the queue as it was) and
    // queues it. Then raises the failure of an earlier commit of `path` that nobody was told about.
    void write(const std::filesystem::path& path, const std::function<void(const ContentSink&)>& produce, mode_t mode);
    // Waits until everything written so far is committed or has failed, and the waiters it settled were called.
    void wait();
    // Calls `done` once everything written so far is committed or has failed: at once on the calling thread when
    // nothing is waiting, else on the queue's thread. Many writes in flight are settled by one commit of their
    // target, so callers waiting together share the disk's wait.
    void when_committed(std::function<void()> done);
    // wait(), then hands out the failures nobody was told about.
    std::vector<std::filesystem::filesystem_error> flush();

private:
    struct Pending {
        StagedFile file;
        std::uint64_t sequence;  // of the oldest write it settles once committed
    };
    struct Waiter {
        std::uint64_t sequence;  // satisfied once no pending write is this old or older
        std::function<void()> done;
    };

    void run();
    // The oldest write still waiting or being committed; none when all are done. Called under the lock.
    std::optional<std::uint64_t> oldest_pending() const;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Pending> waiting_;              // at most one per target
    std::optional<std::uint64_t> committing_;  // the sequence of the write being committed
    bool calling_ = false;                     // settled waiters are being called
    std::uint64_t written_ = 0;
    std::vector<Waiter> waiters_;
    bool stopping_ = false;
    std::map<std::filesystem::path, std::filesystem::filesystem_error> failures_;
    std::thread thread_;  // started by the first write
};

}  // namespace orvanta
