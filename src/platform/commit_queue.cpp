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
        const auto same = std::find_if(waiting_.begin(), waiting_.end(),
                                       [&](const StagedFile& file) { return file.target() == path; });
        if (same != waiting_.end()) {
            std::swap(*same, staged);  // the superseded file is removed below, outside the lock
        } else {
            waiting_.push_back(std::move(staged));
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
    changed_.wait(lock, [this] { return waiting_.empty() && !committing_; });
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
        StagedFile file = std::move(waiting_.front());
        waiting_.pop_front();
        committing_ = true;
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
        committing_ = false;
        changed_.notify_all();
    }
}

}  // namespace orvanta
