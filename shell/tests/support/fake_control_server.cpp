#include "support/fake_control_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include "api/core_link.hpp"

namespace velkora::shell::testing {

FakeCoreServer::FakeCoreServer(std::string shutdown_reply, bool leave_after_shutdown) {
    auto listener = platform::bind_tcp_listener(core_control_address);
    if (!listener) {
        error_ = listener.error();
        return;
    }
    listener_ = std::move(*listener);
    thread_ = std::thread([this, reply = std::move(shutdown_reply), leave_after_shutdown] {
        for (;;) {
            int listening = -1;
            {
                std::lock_guard lock(mutex_);
                listening = listener_.get();
            }
            const int fd = ::accept(listening, nullptr, nullptr);
            if (fd < 0 || stopping_) {
                if (fd >= 0) ::close(fd);
                return;
            }
            std::string request;
            char buffer[512];
            while (request.find('\n') == std::string::npos) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            const bool shutdown = request.find("shutdown") != std::string::npos;
            const std::string answer = shutdown ? reply : "{\"ok\":true,\"wsPort\":4000}\n";
            ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(fd);
            if (shutdown) ++shutdowns_;
            if (shutdown && leave_after_shutdown) {
                std::lock_guard lock(mutex_);
                listener_ = platform::OwnedFd();
                return;
            }
        }
    });
}

FakeCoreServer::~FakeCoreServer() {
    stopping_ = true;
    {
        std::lock_guard lock(mutex_);
        if (listener_.valid()) ::shutdown(listener_.get(), SHUT_RDWR);
    }
    if (thread_.joinable()) thread_.join();
}

}  // namespace velkora::shell::testing
