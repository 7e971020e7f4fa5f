#pragma once
// Group commit of files to disk, off the caller's thread.
//
// `write` is a whole-file replacement: it stages the new content beside the target at once, so a full disk, a missing
// permission or a vanished directory raise at the call as they would for write_file_atomic. `sync` asks for a file
// that was appended to be flushed. The queue's own thread takes everything waiting as one batch: it flushes the
// appended files and, beside them, flushes each staged file and renames it over its target, in the order they were
// written, then flushes each directory whose entries changed, so that the renames survive a power cut as well. A target
// keeps its earlier content until then, never a torn one.
//
// Whoever writes while a batch is on its way to disk is carried by the next batch, which covers everything written
// meanwhile: concurrent writers share the disk's wait instead of queueing behind one another. A staged file still
// waiting when a newer one for the same target arrives is dropped (the newer content is what the target must end up
// holding), and a file already waiting to be flushed is flushed once.
//
// A failure of the disk is told to every waiter whose writes the failed step covered. When nobody waited for it, it
// is told to the next waiter, raised by the next `write` or `sync` of the same target (after that call is queued, so
// nothing new is held back), or handed out by `flush`, whichever comes first.

#include <sys/types.h>
#include <unistd.h>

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
    // How a file descriptor's data reaches the disk: 0, or -1 with errno set, as ::fsync. Tests make the disk fail.
    using FlushFd = int (*)(int fd);
    // What a waiter is told: nothing when everything it waited for is on disk, else the first failure among it.
    using Settled = std::function<void(const std::optional<std::filesystem::filesystem_error>& failure)>;

    explicit CommitQueue(FlushFd flush_fd = ::fsync) : flush_fd_(flush_fd) {}
    CommitQueue(const CommitQueue&) = delete;
    CommitQueue& operator=(const CommitQueue&) = delete;
    // Commits what is waiting, then stops the thread.
    ~CommitQueue();

    // Stages `produce`'s content for `path` (raising as write_file_atomic does, leaving the queue as it was) and
    // queues it. Then raises the failure of an earlier commit of `path` that nobody was told about.
    void write(const std::filesystem::path& path, const std::function<void(const ContentSink&)>& produce, mode_t mode);
    // Queues a flush of `path`, a file appended to before this call; the flush covers every append made to it before
    // the batch that carries it begins. Then raises an earlier failure of `path` that nobody was told about.
    void sync(const std::filesystem::path& path);
    // Waits until everything written so far is committed or has failed, and the waiters it settled were called.
    void wait();
    // Calls `done` once everything written or synced so far is on disk, or as soon as a part of it has failed (a
    // failure nobody was told of yet counts): at once on the calling thread when nothing is waiting or a failure is
    // known, else on the queue's thread.
    void when_committed(Settled done);
    // wait(), then hands out the failures nobody was told about.
    std::vector<std::filesystem::filesystem_error> flush();

    // While one is alive, the queue's thread starts no batch: what is written and synced meanwhile goes to disk in
    // one batch (a log line and the file it belongs with), instead of the first write leaving alone and the rest
    // waiting for it. Keep it short, and never wait for the queue while holding one.
    class Together {
    public:
        explicit Together(CommitQueue& queue);
        ~Together();
        Together(const Together&) = delete;
        Together& operator=(const Together&) = delete;

    private:
        CommitQueue& queue_;
    };

private:
    struct Pending {
        std::filesystem::path target;
        std::optional<StagedFile> file;  // none: a file appended to, to be flushed
        std::uint64_t sequence;          // of the oldest write it settles once committed
    };
    struct Waiter {
        std::uint64_t sequence;  // satisfied once no pending write is this old or older
        Settled done;
    };
    struct Failure {
        std::uint64_t sequence;  // of the oldest write the failed step carried
        std::filesystem::filesystem_error error;
    };

    void queue(const std::filesystem::path& path, std::optional<StagedFile> staged);
    void run();
    // Takes one batch to disk; the failures of its steps, by the sequence each step settles.
    std::vector<Failure> commit(std::deque<Pending>& batch) const;
    // The oldest write still waiting or being committed; none when all are done. Called under the lock.
    std::optional<std::uint64_t> oldest_pending() const;

    const FlushFd flush_fd_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Pending> waiting_;              // at most one per target
    std::optional<std::uint64_t> committing_;  // the oldest sequence of the batch being committed
    bool calling_ = false;                     // settled waiters are being called
    std::uint64_t written_ = 0;
    std::vector<Waiter> waiters_;
    bool stopping_ = false;
    int together_ = 0;                                                             // Together scopes alive
    std::map<std::filesystem::path, std::filesystem::filesystem_error> failures_;  // nobody was told of these yet
    std::thread thread_;                                                           // started by the first write
};

}  // namespace orvanta
