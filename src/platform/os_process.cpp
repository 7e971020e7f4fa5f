// Program lookup and child processes: `execute`, `run` and `run_program`, with each platform's way side by side.
#include <fmt/format.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/os.hpp"
#include "platform/os_common.hpp"
#include "runtime/text.hpp"
#include "runtime/utf8.hpp"

#if defined(_WIN32)
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#endif

#if defined(__linux__)
#include <sys/syscall.h>
#endif

#if defined(__APPLE__)
#include <crt_externs.h>
#endif

namespace orvanta::os {

using internal::require_supported;
using internal::unsupported_message;
#if defined(_WIN32)
using internal::narrow;
using internal::widen;
#endif

namespace {

// The command's result pair from a finished child: standard output for exit
// code 0, otherwise standard error, which must be valid UTF-8, trimmed.
CommandResult command_result(ProgramResult finished) {
    const std::string& chosen = finished.exit_code == 0 ? finished.out : finished.err;
    if (auto bad = invalid_utf8_offset(chosen)) {
        throw std::runtime_error(fmt::format("command output is not valid UTF-8: byte 0x{:02x} at position {}",
                                             static_cast<unsigned char>(chosen[*bad]), *bad));
    }
    return CommandResult{finished.exit_code, std::string(trim(chosen))};
}

std::atomic<bool> pidfd_allowed{true};

}  // namespace

namespace detail {

void allow_pidfd(bool allowed) { pidfd_allowed.store(allowed); }

}  // namespace detail

// ---------------------------------------------------------------------------
// Program lookup

namespace {

namespace fs = std::filesystem;

bool is_executable_file(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        return false;
    }
#if defined(_WIN32)
    return true;
#else
    return ::access(path.c_str(), X_OK) == 0;
#endif
}

bool find_on_path(const std::string& program) {
    if (program.empty()) {
        return false;
    }
#if defined(_WIN32)
    const bool has_directory = program.find_first_of("/\\:") != std::string::npos;
    std::vector<std::string> extensions{""};
    const char* pathext = std::getenv("PATHEXT");
    std::string exts = pathext ? pathext : ".COM;.EXE;.BAT;.CMD";
    const std::string lowered = lower(program);
    bool has_known_extension = false;
    for (std::size_t begin = 0; begin <= exts.size();) {
        std::size_t end = exts.find(';', begin);
        if (end == std::string::npos) {
            end = exts.size();
        }
        std::string ext = lower(exts.substr(begin, end - begin));
        if (!ext.empty()) {
            extensions.push_back(ext);
            if (lowered.size() > ext.size() && lowered.compare(lowered.size() - ext.size(), ext.size(), ext) == 0) {
                has_known_extension = true;
            }
        }
        begin = end + 1;
    }
    if (has_known_extension) {
        extensions = {""};
    }
    auto found = [&](const fs::path& base) {
        for (const auto& ext : extensions) {
            if (is_executable_file(fs::path(base.native() + widen(ext)))) {
                return true;
            }
        }
        return false;
    };
    if (has_directory) {
        return found(fs::path(widen(program)));
    }
    const wchar_t* path_env = ::_wgetenv(L"PATH");
    std::wstring search = path_env ? path_env : L"";
    std::wstring wide_program = widen(program);
    for (std::size_t begin = 0; begin <= search.size();) {
        std::size_t end = search.find(L';', begin);
        if (end == std::wstring::npos) {
            end = search.size();
        }
        std::wstring dir = search.substr(begin, end - begin);
        if (!dir.empty() && found(fs::path(dir) / wide_program)) {
            return true;
        }
        begin = end + 1;
    }
    return false;
#else
    if (program.find('/') != std::string::npos) {
        return is_executable_file(program);
    }
    const char* path_env = std::getenv("PATH");
    const std::string search = path_env ? path_env : "/bin:/usr/bin";
    for (std::size_t begin = 0; begin <= search.size();) {
        std::size_t end = search.find(':', begin);
        if (end == std::string::npos) {
            end = search.size();
        }
        const std::string dir = search.substr(begin, end - begin);
        if (is_executable_file(fs::path(dir.empty() ? "." : dir) / program)) {
            return true;
        }
        begin = end + 1;
    }
    return false;
#endif
}

}  // namespace

asio::awaitable<bool> is_installed(std::string program) { co_return find_on_path(program); }

bool installed_now(const std::string& program) { return find_on_path(program); }

// ---------------------------------------------------------------------------
// Child processes

#if defined(__linux__) || defined(__APPLE__)

namespace {

[[noreturn]] void throw_errno(int error, const char* what) {
    throw std::system_error(error, std::generic_category(), what);
}

char** environment() {
#if defined(__APPLE__)
    return *_NSGetEnviron();
#else
    return environ;
#endif
}

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// A pipe whose ends are not inherited by any child (the spawn's file actions
// duplicate the child's ends onto its standard streams).
Pipe make_pipe() {
    int fds[2];
#if defined(__linux__)
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw_errno(errno, "pipe");
    }
#else
    if (::pipe(fds) != 0) {
        throw_errno(errno, "pipe");
    }
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// A connected pair of stream sockets for a child's standard input. A socket
// rather than a pipe: writing to it after the child has gone fails with EPIPE
// instead of raising SIGPIPE in our process (MSG_NOSIGNAL or SO_NOSIGPIPE).
Pipe make_input_pair() {
    int fds[2];
#if defined(__linux__)
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        throw_errno(errno, "socketpair");
    }
#else
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        throw_errno(errno, "socketpair");
    }
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    int on = 1;
    ::setsockopt(fds[1], SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof(on));
#endif
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

struct SpawnSpec {
    std::vector<std::string> argv;
    bool search_path = false;  // look argv[0] up on PATH
    bool new_session = false;  // setsid (detached); otherwise a process group of its own
    bool capture = false;      // pipes for standard output and error; otherwise /dev/null
    bool input = false;        // a pipe for standard input; otherwise /dev/null
};

struct Spawned {
    pid_t pid = -1;
    UniqueFd in;
    UniqueFd out;
    UniqueFd err;
};

class FileActions {
public:
    FileActions() {
        if (int rc = ::posix_spawn_file_actions_init(&actions_); rc != 0) {
            throw_errno(rc, "posix_spawn_file_actions_init");
        }
    }
    ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;

    void dup(int fd, int target) { check(::posix_spawn_file_actions_adddup2(&actions_, fd, target)); }
    void null(int target, int flags) {
        check(::posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", flags, 0));
    }
#if defined(__linux__)
    // Closes every descriptor above standard error in the child. Sockets (the dashboard's listener among them) are
    // not opened close-on-exec, and a detached program that kept the listener would hold the daemon's port after
    // the daemon has gone.
    void close_the_rest() { check(::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1)); }
#endif
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    static void check(int rc) {
        if (rc != 0) {
            throw_errno(rc, "posix_spawn_file_actions");
        }
    }
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
public:
    SpawnAttributes() {
        if (int rc = ::posix_spawnattr_init(&attributes_); rc != 0) {
            throw_errno(rc, "posix_spawnattr_init");
        }
    }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

Spawned spawn(const SpawnSpec& spec) {
    Spawned spawned;
    FileActions actions;
    Pipe in;
    Pipe out;
    Pipe err;
    if (spec.input) {
        in = make_input_pair();
        actions.dup(in.read.get(), STDIN_FILENO);
    } else {
        actions.null(STDIN_FILENO, O_RDONLY);
    }
    if (spec.capture) {
        out = make_pipe();
        err = make_pipe();
        actions.dup(out.write.get(), STDOUT_FILENO);
        actions.dup(err.write.get(), STDERR_FILENO);
    } else {
        actions.null(STDOUT_FILENO, O_WRONLY);
        actions.null(STDERR_FILENO, O_WRONLY);
    }

#if defined(__linux__)
    actions.close_the_rest();
#endif

    SpawnAttributes attributes;
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    // A new session for detached programs; otherwise a process group of the
    // child's own, so that cancelling kills the whole command and nothing else.
    flags |= spec.new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
#if defined(__APPLE__)
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;  // only the descriptors set up above reach the child
#endif
    sigset_t defaults;
    sigemptyset(&defaults);
    // Dispositions a server commonly ignores that a shell command expects at their defaults.
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    sigaddset(&defaults, SIGCHLD);
    sigset_t mask;
    sigemptyset(&mask);
    if (int rc = ::posix_spawnattr_setflags(attributes.get(), flags); rc != 0) {
        throw_errno(rc, "posix_spawnattr_setflags");
    }
    ::posix_spawnattr_setsigdefault(attributes.get(), &defaults);
    ::posix_spawnattr_setsigmask(attributes.get(), &mask);
    if (!spec.new_session) {
        ::posix_spawnattr_setpgroup(attributes.get(), 0);
    }

    std::vector<char*> argv;
    argv.reserve(spec.argv.size() + 1);
    for (const auto& word : spec.argv) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);

    const int rc =
        spec.search_path
            ? ::posix_spawnp(&spawned.pid, argv[0], actions.get(), attributes.get(), argv.data(), environment())
            : ::posix_spawn(&spawned.pid, argv[0], actions.get(), attributes.get(), argv.data(), environment());
    if (rc != 0) {
        throw_errno(rc, spec.argv.front().c_str());
    }
    spawned.in = std::move(in.write);
    spawned.out = std::move(out.read);
    spawned.err = std::move(err.read);
    return spawned;
}

int exit_code_of(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return -WTERMSIG(status);
    }
    return -1;
}

// Blocks until `pid` has ended and reaps it.
int reap_blocking(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) == -1) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return exit_code_of(status);
}

// Reaps `pid` on a thread of its own, for a child nobody waits for.
void reap_in_background(pid_t pid) {
    try {
        std::thread([pid] { reap_blocking(pid); }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the child stays a zombie until we exit, which harms nothing else.
    }
}

// A descriptor that becomes readable once `pid` has ended (without reaping it):
// a pidfd on Linux; elsewhere, or where pidfds are missing, the read end of a
// pipe whose write end a watcher thread closes when waitid reports the end.
UniqueFd exit_descriptor(pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
    if (pidfd_allowed.load()) {
        const long fd = ::syscall(SYS_pidfd_open, pid, 0);
        if (fd >= 0) {
            ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
            return UniqueFd(static_cast<int>(fd));
        }
    }
#endif
    Pipe signal = make_pipe();
    const int write_end = signal.write.release();
    try {
        std::thread([pid, write_end] {
            siginfo_t info{};
            while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == -1 && errno == EINTR) {
            }
            ::close(write_end);
        }).detach();
    } catch (...) {
        ::close(write_end);
        throw;
    }
    return std::move(signal.read);
}

using Descriptor = asio::posix::stream_descriptor;

// A running child with its streams on the loop. Destroying it before its end
// has been awaited (cancellation, an error, a destroyed loop) kills its
// process group and reaps it once it is gone.
class Child {
public:
    Child(const asio::any_io_executor& executor, Spawned spawned)
        : in(executor), out(executor), err(executor), pid_(spawned.pid), exited_(executor) {
        try {
            exited_.assign(exit_descriptor(pid_).release());
            if (spawned.in.get() >= 0) {
                in.assign(asio::local::stream_protocol(), spawned.in.release());
            }
            if (spawned.out.get() >= 0) {
                out.assign(spawned.out.release());
            }
            if (spawned.err.get() >= 0) {
                err.assign(spawned.err.release());
            }
        } catch (...) {
            abandon();
            throw;
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (!reaped_) {
            abandon();
        }
    }

    // Waits for the end without blocking the loop, reaps the child and returns its exit code.
    asio::awaitable<int> wait() {
        co_await exited_.async_wait(Descriptor::wait_read, asio::use_awaitable);
        reaped_ = true;
        co_return reap_blocking(pid_);  // it has ended: no blocking
    }

    asio::local::stream_protocol::socket in;
    Descriptor out;
    Descriptor err;

private:
    void abandon() noexcept {
        reaped_ = true;
        ::kill(-pid_, SIGKILL);  // the command and whatever it started in its group
        ::kill(pid_, SIGKILL);
        boost::system::error_code ignored;
        in.close(ignored);
        out.close(ignored);
        err.close(ignored);
        if (!exited_.is_open()) {
            reap_in_background(pid_);
            return;
        }
        try {
            auto exited = std::make_shared<Descriptor>(std::move(exited_));
            exited->async_wait(Descriptor::wait_read, [exited, pid = pid_](const boost::system::error_code& ec) {
                if (ec) {
                    reap_in_background(pid);
                } else {
                    reap_blocking(pid);
                }
            });
        } catch (...) {
            reap_in_background(pid_);
        }
    }

    pid_t pid_;
    bool reaped_ = false;
    Descriptor exited_;
};

bool aborted(const boost::system::error_code& ec) { return ec == asio::error::operation_aborted; }

// Runs a spawned child to its end, feeding `input` and collecting both streams.
asio::awaitable<ProgramResult> run_to_end(SpawnSpec spec, std::optional<std::string> input) {
    namespace experimental = asio::experimental;
    const auto executor = co_await asio::this_coro::executor;
    spec.capture = true;
    spec.input = input.has_value();
    Child child(executor, spawn(spec));
    std::string out;
    std::string err;
    boost::system::error_code out_ec;
    boost::system::error_code err_ec;
    if (input) {
        // The child sees the end of its input as soon as all of it is written.
        auto write = asio::async_write(child.in, asio::buffer(*input),
                                       asio::deferred([&child](boost::system::error_code ec, std::size_t) {
                                           boost::system::error_code ignored;
                                           child.in.close(ignored);
                                           return asio::deferred.values(ec);
                                       }));
        auto [order, write_ec, out_result, out_n, err_result, err_n] =
            co_await experimental::make_parallel_group(
                std::move(write), asio::async_read(child.out, asio::dynamic_buffer(out), asio::deferred),
                asio::async_read(child.err, asio::dynamic_buffer(err), asio::deferred))
                .async_wait(experimental::wait_for_all(), asio::use_awaitable);
        if (aborted(write_ec)) {
            out_ec = write_ec;  // a child that does not read its input is not an error; cancellation is
        }
        if (!out_ec) {
            out_ec = out_result;
        }
        err_ec = err_result;
    } else {
        auto [order, out_result, out_n, err_result, err_n] =
            co_await experimental::make_parallel_group(
                asio::async_read(child.out, asio::dynamic_buffer(out), asio::deferred),
                asio::async_read(child.err, asio::dynamic_buffer(err), asio::deferred))
                .async_wait(experimental::wait_for_all(), asio::use_awaitable);
        out_ec = out_result;
        err_ec = err_result;
    }
    for (const auto& ec : {out_ec, err_ec}) {
        if (ec && ec != asio::error::eof) {
            throw boost::system::system_error(ec);
        }
    }
    const int code = co_await child.wait();
    co_return ProgramResult{code, std::move(out), std::move(err)};
}

}  // namespace

asio::awaitable<ProgramResult> run_program(std::vector<std::string> argv, std::optional<std::string> input) {
    if (argv.empty()) {
        throw std::invalid_argument("run_program needs a program");
    }
    SpawnSpec spec;
    spec.argv = std::move(argv);
    spec.search_path = true;
    co_return co_await run_to_end(std::move(spec), std::move(input));
}

asio::awaitable<int> feed_program(std::vector<std::string> argv, std::string input) {
    if (argv.empty()) {
        throw std::invalid_argument("feed_program needs a program");
    }
    SpawnSpec spec;
    spec.argv = std::move(argv);
    spec.search_path = true;
    spec.input = true;
    Child child(co_await asio::this_coro::executor, spawn(spec));
    auto [write_ec, written] =
        co_await asio::async_write(child.in, asio::buffer(input), asio::as_tuple(asio::use_awaitable));
    if (aborted(write_ec)) {
        throw boost::system::system_error(write_ec);
    }
    boost::system::error_code ignored;
    child.in.close(ignored);  // a child that stopped reading early is not an error
    co_return co_await child.wait();
}

asio::awaitable<CommandResult> execute(std::string command) {
    require_supported();
    SpawnSpec spec;
    spec.argv = {"/bin/sh", "-c", std::move(command)};
    ProgramResult finished = co_await run_to_end(std::move(spec), std::nullopt);
    co_return command_result(std::move(finished));
}

asio::awaitable<CommandResult> run(std::string command) {
    require_supported();
    SpawnSpec spec;
    spec.argv = {"/bin/sh", "-c", std::move(command)};
    spec.new_session = true;
    Spawned spawned = spawn(spec);
    reap_in_background(spawned.pid);
    co_return CommandResult{0, "Started"};
}

#elif defined(_WIN32)

namespace {

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle_(handle) {}
    Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        reset(std::exchange(other.handle_, nullptr));
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    HANDLE get() const { return handle_; }
    HANDLE* out() { return &handle_; }
    void reset(HANDLE handle = nullptr) {
        if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) {
            ::CloseHandle(handle_);
        }
        handle_ = handle;
    }

private:
    HANDLE handle_ = nullptr;
};

[[noreturn]] void throw_last_error(const char* what) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

// One argument quoted the way CommandLineToArgvW and the C runtime read it back.
std::wstring quote_argument(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return argument;
    }
    std::wstring quoted = L"\"";
    for (auto it = argument.begin();; ++it) {
        std::size_t backslashes = 0;
        while (it != argument.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == argument.end()) {
            quoted.append(backslashes * 2, L'\\');
            break;
        }
        if (*it == L'"') {
            quoted.append(backslashes * 2 + 1, L'\\');
        } else {
            quoted.append(backslashes, L'\\');
        }
        quoted.push_back(*it);
    }
    quoted.push_back(L'"');
    return quoted;
}

std::wstring command_line(const std::vector<std::string>& argv) {
    std::wstring line;
    for (const auto& word : argv) {
        if (!line.empty()) {
            line.push_back(L' ');
        }
        line += quote_argument(widen(word));
    }
    return line;
}

void read_all(HANDLE pipe, std::string& into) {
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(pipe, buffer, sizeof(buffer), &got, nullptr) && got > 0) {
        into.append(buffer, got);
    }
}

// A job object holding the child and everything it starts; closing or terminating it ends them all.
struct Job {
    Handle handle;
    std::atomic<bool> cancelled{false};
};

std::shared_ptr<Job> make_job() {
    auto job = std::make_shared<Job>();
    job->handle.reset(::CreateJobObjectW(nullptr, nullptr));
    if (job->handle.get() == nullptr) {
        throw_last_error("CreateJobObject");
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(job->handle.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits));
    return job;
}

// Runs one program to its end on the calling thread (a thread of its own, never the loop).
ProgramResult run_blocking(const std::wstring& line, const std::optional<std::string>& input, Job& job) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle in_read, in_write, out_read, out_write, err_read, err_write;
    if (!::CreatePipe(in_read.out(), in_write.out(), &inheritable, 0) ||
        !::CreatePipe(out_read.out(), out_write.out(), &inheritable, 0) ||
        !::CreatePipe(err_read.out(), err_write.out(), &inheritable, 0)) {
        throw_last_error("CreatePipe");
    }
    ::SetHandleInformation(in_write.get(), HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(err_read.get(), HANDLE_FLAG_INHERIT, 0);

    // Only the child's three ends are inherited, not handles of concurrent spawns.
    HANDLE inherited[] = {in_read.get(), out_write.get(), err_write.get()};
    SIZE_T list_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::vector<char> list_buffer(list_size);
    auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_buffer.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &list_size) ||
        !::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof(inherited), nullptr,
                                     nullptr)) {
        throw_last_error("ProcThreadAttributeList");
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = in_read.get();
    startup.StartupInfo.hStdOutput = out_write.get();
    startup.StartupInfo.hStdError = err_write.get();
    startup.lpAttributeList = list;

    std::vector<wchar_t> mutable_line(line.begin(), line.end());
    mutable_line.push_back(L'\0');
    PROCESS_INFORMATION info{};
    const BOOL started = ::CreateProcessW(nullptr, mutable_line.data(), nullptr, nullptr, TRUE,
                                          CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                          nullptr, &startup.StartupInfo, &info);
    ::DeleteProcThreadAttributeList(list);
    if (!started) {
        throw_last_error("CreateProcess");
    }
    Handle process(info.hProcess);
    Handle thread(info.hThread);
    ::AssignProcessToJobObject(job.handle.get(), process.get());
    if (job.cancelled.load()) {
        ::TerminateProcess(process.get(), 1);
    }
    ::ResumeThread(thread.get());
    in_read.reset();
    out_write.reset();
    err_write.reset();

    std::string err;
    std::thread err_reader([&err, pipe = err_read.get()] { read_all(pipe, err); });
    if (input) {
        DWORD written = 0;
        std::size_t offset = 0;
        while (offset < input->size() &&
               ::WriteFile(in_write.get(), input->data() + offset,
                           static_cast<DWORD>(std::min<std::size_t>(input->size() - offset, 1 << 20)), &written,
                           nullptr)) {
            offset += written;
        }
    }
    in_write.reset();
    std::string out;
    read_all(out_read.get(), out);
    err_reader.join();
    ::WaitForSingleObject(process.get(), INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(process.get(), &code);
    return ProgramResult{static_cast<int>(code), std::move(out), std::move(err)};
}

// Runs the program on a thread of its own and completes on the caller's loop.
// Cancellation terminates the job, which ends the child and its descendants.
asio::awaitable<ProgramResult> run_windows(std::vector<std::string> argv, std::optional<std::string> input) {
    const auto executor = co_await asio::this_coro::executor;
    auto job = make_job();
    std::wstring line = command_line(argv);
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, ProgramResult)>(
        [job, executor, line = std::move(line), input = std::move(input)](auto handler) mutable {
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                slot.assign([job](asio::cancellation_type) {
                    job->cancelled.store(true);
                    ::TerminateJobObject(job->handle.get(), 1);
                });
            }
            auto work = asio::make_work_guard(executor);
            std::thread([job, executor, work = std::move(work), line = std::move(line), input = std::move(input),
                         handler = std::move(handler)]() mutable {
                std::exception_ptr failure;
                ProgramResult result;
                try {
                    result = run_blocking(line, input, *job);
                } catch (...) {
                    failure = std::current_exception();
                }
                asio::post(executor, [job, failure, result = std::move(result),
                                      handler = std::move(handler)]() mutable {
                    asio::get_associated_cancellation_slot(handler).clear();
                    if (job->cancelled.load()) {
                        failure = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
                    }
                    std::move(handler)(failure, std::move(result));
                });
            }).detach();
        },
        asio::use_awaitable);
}

}  // namespace

asio::awaitable<ProgramResult> run_program(std::vector<std::string> argv, std::optional<std::string> input) {
    if (argv.empty()) {
        throw std::invalid_argument("run_program needs a program");
    }
    co_return co_await run_windows(std::move(argv), std::move(input));
}

asio::awaitable<int> feed_program(std::vector<std::string> argv, std::string input) {
    if (argv.empty()) {
        throw std::invalid_argument("feed_program needs a program");
    }
    ProgramResult finished = co_await run_windows(std::move(argv), std::move(input));
    co_return finished.exit_code;
}

asio::awaitable<CommandResult> execute(std::string command) {
    require_supported();
    std::vector<std::string> argv{"powershell", "-Command", std::move(command)};
    ProgramResult finished = co_await run_windows(std::move(argv), std::nullopt);
    co_return command_result(std::move(finished));
}

asio::awaitable<CommandResult> run(std::string command) {
    require_supported();
    std::wstring line =
        command_line({"powershell", "-Command",
                      fmt::format("Start-Process -FilePath cmd -ArgumentList '/c {}' -WindowStyle Hidden", command)});
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP,
                          nullptr, nullptr, &startup, &info)) {
        throw_last_error("CreateProcess");
    }
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    co_return CommandResult{0, "Started"};
}

#else

asio::awaitable<ProgramResult> run_program(std::vector<std::string>, std::optional<std::string>) {
    throw UnsupportedOS(std::string(unsupported_message));
    co_return ProgramResult{};
}

asio::awaitable<CommandResult> execute(std::string) {
    throw UnsupportedOS(std::string(unsupported_message));
    co_return CommandResult{};
}

asio::awaitable<int> feed_program(std::vector<std::string>, std::string) {
    throw UnsupportedOS(std::string(unsupported_message));
    co_return 0;
}

asio::awaitable<CommandResult> run(std::string) {
    throw UnsupportedOS(std::string(unsupported_message));
    co_return CommandResult{};
}

#endif

// ---------------------------------------------------------------------------
// Synchronous forms

namespace {

template <typename T>
asio::awaitable<std::optional<T>> settled(asio::awaitable<T> operation) {
    try {
        co_return co_await std::move(operation);
    } catch (const std::exception&) {
        co_return std::nullopt;  // includes the cancellation when the time is up
    }
}

// Runs `operation` on a private loop until it ends or `limit` has passed, whichever comes first. The loop runs
// until every child it started has been reaped.
template <typename T>
std::optional<T> finish_within(asio::awaitable<T> operation, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    auto race = [](asio::awaitable<T> work, std::chrono::milliseconds time) -> asio::awaitable<std::optional<T>> {
        asio::steady_timer timer(co_await asio::this_coro::executor, time);
        auto first = co_await (settled(std::move(work)) || timer.async_wait(asio::use_awaitable));
        if (first.index() == 0) {
            co_return std::get<0>(std::move(first));
        }
        co_return std::nullopt;
    };
    auto result = asio::co_spawn(io, race(std::move(operation), limit), asio::use_future);
    io.run();
    return result.get();
}

}  // namespace

std::optional<ProgramResult> run_program_now(std::vector<std::string> argv, std::chrono::milliseconds limit,
                                             std::optional<std::string> input) {
    return finish_within(run_program(std::move(argv), std::move(input)), limit);
}

std::optional<int> feed_program_now(std::vector<std::string> argv, std::string input, std::chrono::milliseconds limit) {
    return finish_within(feed_program(std::move(argv), std::move(input)), limit);
}

}  // namespace orvanta::os
