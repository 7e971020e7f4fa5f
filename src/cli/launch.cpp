#include "cli/launch.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <thread>

#include "cli/daemon.hpp"
#include "cli/process.hpp"
#include "cli/service.hpp"
#include "platform/os.hpp"

namespace orvanta::cli {
namespace {

// A socket that closes itself.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

// One GET of "/" on an address, its reply's first bytes within `timeout`.
bool answers_at(const addrinfo& address, const std::string& authority, std::chrono::milliseconds timeout) {
    const Socket socket(::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, address.ai_protocol));
    if (socket.fd() < 0) {
        return false;
    }
    timeval limit{.tv_sec = static_cast<time_t>(timeout.count() / 1000),
                  .tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(socket.fd(), address.ai_addr, address.ai_addrlen) != 0) {
        return false;
    }
    const std::string request = fmt::format("GET / HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", authority);
    if (::send(socket.fd(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        return false;
    }
    std::array<char, 5> reply{};
    std::size_t got = 0;
    while (got < reply.size()) {
        const ssize_t read = ::recv(socket.fd(), reply.data() + got, reply.size() - got, 0);
        if (read <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(read);
    }
    return std::string_view(reply.data(), reply.size()) == "HTTP/";
}

}  // namespace

std::vector<std::string> opener_command(const std::string& url) {
    switch (this_platform()) {
        case Platform::MacOS:
            return {"open", url};
        case Platform::Windows:
            return {"cmd", "/c", "start", "", url};
        default:
            return {"xdg-open", url};
    }
}

void open_in_browser(const std::string& url) { run_silently(opener_command(url)); }

bool dashboard_answers(const std::string& host, int port, std::chrono::milliseconds timeout) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
        return false;
    }
    const std::string url = daemon::dashboard_url(host, port);
    const std::string authority = url.substr(url.find("//") + 2);
    bool answered = false;
    for (const addrinfo* address = found; address != nullptr && !answered; address = address->ai_next) {
        answered = answers_at(*address, authority, timeout);
    }
    ::freeaddrinfo(found);
    return answered;
}

void open_when_answering(const std::stop_token& stop, const std::string& host, int port, const Opener& opener,
                         std::chrono::seconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
        if (dashboard_answers(host, port, std::chrono::seconds(2))) {
            opener(daemon::dashboard_url(host, port));
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

int launch(Config config, Opener opener) {
    const int port = os::find_free_port(config.host, config.port);
    if (port != config.port) {
        print_line(fmt::format("Port {} was in use; using {} instead.", config.port, port));
        config.port = port;
    }
    // Stopped and joined when the daemon returns, whether or not the dashboard ever answered.
    const std::jthread browser([host = config.host, port, opener = std::move(opener)](const std::stop_token& stop) {
        open_when_answering(stop, host, port, opener);
    });
    return daemon::serve(config);
}

}  // namespace orvanta::cli
