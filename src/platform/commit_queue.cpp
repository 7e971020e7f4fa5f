#include "platform/commit_queue.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>
#include <utility>

namespace orvanta {
namespace {

namespace fs = std::filesystem;

fs::filesystem_error disk_failure(const char* what, const fs::path& path, int error) {
    return fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Flushes what was written to the file or directory at `path`; the failure, if any.
std::optional<fs::filesystem_error> flush_path(const fs::path& path, int flags, CommitQueue::FlushFd flush_fd) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0) {
        return disk_failure("cannot flush", path, errno);
    }
    const int error = flush_fd(fd) == 0 ? 0 : errno;
    ::close(fd);
    if (error != 0) {
        return disk_failure("cannot flush", path, error);
    }
    return std::nullopt;
}

}  // namespace

CommitQueue::~CommitQueue() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void CommitQueue::write(const fs::path& path, const std::function<void(const ContentSink&)>& produce, mode_t mode) {
    queue(path, StagedFile::stage(path, produce, mode));
}

void CommitQueue::sync(const fs::path& path) { queue(path, std::nullopt); }

void CommitQueue::queue(const fs::path& path, std::optional<StagedFile> staged) {
    std::optional<fs::filesystem_error> earlier;
    {
        const std::lock_guard lock(mutex_);
        const std::uint64_t sequence = ++written_;
        const auto same = std::find_if(waiting_.begin(), waiting_.end(), [&](const Pending& pending) {
            return pending.target == path && pending.file.has_value() == staged.has_value();
        });
        if (same != waiting_.end()) {
            // The superseded file is removed below, outside the lock. The entry keeps the sequence of the oldest
            // write it settles: the newer content carries the older one's changes too, and one flush of an appended
            // file covers every append before it.
            std::swap(same->file, staged);
        } else {
            waiting_.push_back(Pending{path, std::move(staged), sequence});
        }
        if (const auto failed = failures_.find(path); failed != failures_.end()) {
            earlier = failed->second;
            failures_.erase(failed);
        }
        if (!thread_.joinable()) {
            thread_ = std::thread([this] { run(); });
        }
    }
    changed_.notify_all();
    if (earlier) {
        throw *earlier;
    }
}

void CommitQueue::wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return waiting_.empty() && !committing_ && !calling_; });
}

std::optional<std::uint64_t> CommitQueue::oldest_pending() const {
    std::optional<std::uint64_t> oldest = committing_;
    for (const Pending& pending : waiting_) {
        if (!oldest || pending.sequence < *oldest) {
            oldest = pending.sequence;
        }
    }
    return oldest;
}

void CommitQueue::when_committed(Settled done) {
    std::optional<fs::filesystem_error> failure;
    {
        const std::lock_guard lock(mutex_);
        if (!failures_.empty()) {
            // A batch may have failed between a write and the call that waits for it: the waiter hears of it.
            failure = failures_.begin()->second;
            failures_.clear();
        } else if (oldest_pending()) {
            waiters_.push_back(Waiter{written_, std::move(done)});
            return;
        }
    }
    done(failure);
}

std::vector<fs::filesystem_error> CommitQueue::flush() {
    wait();
    const std::lock_guard lock(mutex_);
    std::vector<fs::filesystem_error> failures;
    for (auto& [path, failure] : failures_) {
        failures.push_back(failure);
    }
    failures_.clear();
    return failures;
}

CommitQueue::Together::Together(CommitQueue& queue) : queue_(queue) {
    const std::lock_guard lock(queue_.mutex_);
    ++queue_.together_;
}

CommitQueue::Together::~Together() {
    {
        const std::lock_guard lock(queue_.mutex_);
        --queue_.together_;
    }
    queue_.changed_.notify_all();
}

std::vector<CommitQueue::Failure> CommitQueue::commit(std::deque<Pending>& batch) const {
    // Appended files need only their flush, which goes on beside the replacements' own: the disk's waits overlap.
    std::vector<Failure> appended_failures;
    const auto flush_appended = [&] {
        for (const Pending& pending : batch) {
            if (!pending.file) {
                if (auto failure = flush_path(pending.target, 0, flush_fd_)) {
                    appended_failures.push_back(Failure{pending.sequence, std::move(*failure)});
                }
            }
        }
    };
    const bool both = std::any_of(batch.begin(), batch.end(), [](const Pending& p) { return !p.file; }) &&
                      std::any_of(batch.begin(), batch.end(), [](const Pending& p) { return p.file.has_value(); });
    std::thread beside;
    if (both) {
        try {
            beside = std::thread(flush_appended);
        } catch (const std::system_error&) {
            flush_appended();  // no thread to be had: one after the other
        }
    } else {
        flush_appended();
    }
    std::vector<Failure> failures;
    // The replacements, each flushed and renamed into place; the renames are made durable together below, by one
    // flush of each directory they changed.
    std::map<fs::path, std::vector<const Pending*>> renamed;
    for (Pending& pending : batch) {
        if (!pending.file) {
            continue;
        }
        try {
            pending.file->commit(flush_fd_);
            renamed[pending.target.has_parent_path() ? pending.target.parent_path() : "."].push_back(&pending);
        } catch (const fs::filesystem_error& e) {
            failures.push_back(Failure{pending.sequence, e});
        }
    }
    if (beside.joinable()) {
        beside.join();
    }
    failures.insert(failures.end(), appended_failures.begin(), appended_failures.end());
    for (const auto& [directory, replaced] : renamed) {
        if (const auto failure = flush_path(directory, O_DIRECTORY, flush_fd_)) {
            for (const Pending* pending : replaced) {
                failures.push_back(Failure{pending->sequence, disk_failure("cannot flush the directory of",
                                                                           pending->target, failure->code().value())});
            }
        }
    }
    return failures;
}

void CommitQueue::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [this] { return stopping_ || (!waiting_.empty() && together_ == 0); });
        if (waiting_.empty()) {
            return;  // stopping, with nothing left to commit
        }
        // Everything waiting goes in one batch; what arrives meanwhile waits for the next.
        std::deque<Pending> batch = std::exchange(waiting_, {});
        committing_ = std::min_element(batch.begin(), batch.end(), [](const Pending& a, const Pending& b) {
                          return a.sequence < b.sequence;
                      })->sequence;
        lock.unlock();
        std::vector<Failure> failures = commit(batch);
        lock.lock();
        committing_.reset();

        // Targets whose step failed keep that failure until someone is told; a later success supersedes it.
        std::set<fs::path> failed_targets;
        for (const Failure& failure : failures) {
            failed_targets.insert(failure.error.path1());
        }
        for (const Pending& pending : batch) {
            if (!failed_targets.contains(pending.target)) {
                failures_.erase(pending.target);
            }
        }
        std::sort(failures.begin(), failures.end(),
                  [](const Failure& a, const Failure& b) { return a.sequence < b.sequence; });
        std::set<fs::path> told;

        // Waiters settled now: those whose writes are all done, and those a failed step covered. Called outside the
        // lock, so they may write again; `wait` waits for them too.
        std::vector<std::pair<Settled, std::optional<fs::filesystem_error>>> settled;
        const std::optional<std::uint64_t> oldest = oldest_pending();
        std::erase_if(waiters_, [&](Waiter& waiter) {
            std::optional<fs::filesystem_error> failure;
            if (!failures.empty() && failures.front().sequence <= waiter.sequence) {
                failure = failures.front().error;
                for (const Failure& covered : failures) {
                    if (covered.sequence <= waiter.sequence) {
                        told.insert(covered.error.path1());
                    }
                }
            } else if (oldest && *oldest <= waiter.sequence) {
                return false;
            }
            settled.emplace_back(std::move(waiter.done), std::move(failure));
            return true;
        });
        for (const Failure& failure : failures) {
            if (!told.contains(failure.error.path1())) {
                failures_.insert_or_assign(failure.error.path1(), failure.error);
            }
        }
        batch.clear();  // what failed to commit is removed before anyone hears of it
        if (!settled.empty()) {
            calling_ = true;
            lock.unlock();
            for (const auto& [done, failure] : settled) {
                done(failure);
            }
            lock.lock();
            calling_ = false;
        }
        changed_.notify_all();
    }
}

}  // namespace orvanta
