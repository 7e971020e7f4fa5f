#include "platform/commit_queue.hpp"

#include <algorithm>
#include <optional>

namespace orvanta {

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

void CommitQueue::write(const std::filesystem::path& path, const std::function<void(const ContentSink&)>& produce,
                        mode_t mode) {
    StagedFile staged = StagedFile::stage(path, produce, mode);
    std::optional<std::filesystem::filesystem_error> earlier;
    {
        const std::lock_guard lock(mutex_);
        const std::uint64_t sequence = ++written_;
        const auto same = std::find_if(waiting_.begin(), waiting_.end(),
                                       [&](const Pending& pending) { return pending.file.target() == path; });
        if (same != waiting_.end()) {
            // The superseded file is removed below, outside the lock. The entry keeps the sequence of the oldest
            // write it settles: the newer content carries the older one's changes too.
            std::swap(same->file, staged);
        } else {
            waiting_.push_back(Pending{std::move(staged), sequence});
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

void CommitQueue::when_committed(std::function<void()> done) {
    {
        const std::lock_guard lock(mutex_);
        if (oldest_pending()) {
            waiters_.push_back(Waiter{written_, std::move(done)});
            return;
        }
    }
    done();
}

std::vector<std::filesystem::filesystem_error> CommitQueue::flush() {
    wait();
    const std::lock_guard lock(mutex_);
    std::vector<std::filesystem::filesystem_error> failures;
    for (auto& [path, failure] : failures_) {
        failures.push_back(failure);
    }
    failures_.clear();
    return failures;
}

void CommitQueue::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
        if (waiting_.empty()) {
            return;  // stopping, with nothing left to commit
        }
        StagedFile file = std::move(waiting_.front().file);
        committing_ = waiting_.front().sequence;
        waiting_.pop_front();
        lock.unlock();
        std::optional<std::filesystem::filesystem_error> failure;
        try {
            file.commit();
        } catch (const std::filesystem::filesystem_error& e) {
            failure = e;
        }
        lock.lock();
        if (failure) {
            failures_.insert_or_assign(file.target(), *failure);
        } else {
            failures_.erase(file.target());  // a later commit that made it supersedes an earlier failure
        }
        committing_.reset();
        // Waiters whose writes are all settled now; called outside the lock, so they may write again. `wait` waits
        // for them too.
        std::vector<std::function<void()>> settled;
        const std::optional<std::uint64_t> oldest = oldest_pending();
        std::erase_if(waiters_, [&](Waiter& waiter) {
            if (oldest && *oldest <= waiter.sequence) {
                return false;
            }
            settled.push_back(std::move(waiter.done));
            return true;
        });
        if (!settled.empty()) {
            calling_ = true;
            lock.unlock();
            for (const auto& done : settled) {
                done();
            }
            lock.lock();
            calling_ = false;
        }
        changed_.notify_all();
    }
}

}  // namespace orvanta
