#pragma once
// A raw HTTP/1.1 server on 127.0.0.1 for the web-fetch tests: every connection gets the bytes
// its handler writes for the request head, so tests can send lying lengths, odd headers and
// slow answers. It records each request head, and a NetSeam that sends every connection here
// while recording the address the client meant to reach.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/web_fetch/net_seam.h"

namespace tavlo::testing {

class LoopbackHttp {
 public:
  // handler(request head) -> the whole answer; it may sleep to be slow.
  explicit LoopbackHttp(std::function<std::string(const std::string&)> handler)
      : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackHttp() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  LoopbackHttp(const LoopbackHttp&) = delete;
  LoopbackHttp& operator=(const LoopbackHttp&) = delete;

  std::uint16_t port() const { return port_; }

  // Sends each answer one byte per `pause` (a server that trickles).
  void trickle(std::chrono::milliseconds pause) { trickle_ = pause; }

  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // The addresses the client dialled, before they were sent here.
  std::vector<std::string> dialled() const {
    std::lock_guard lock(mutex_);
    return dialled_;
  }

  // Resolves every name through `names` (absent: "could not resolve") and dials this server.
  app::NetSeam seam(std::function<std::vector<std::string>(std::string_view)> names) {
    app::NetSeam s;
    s.resolve = [names](std::string_view host, std::uint16_t) -> Result<std::vector<std::string>> {
      auto found = names(host);
      if (found.empty()) return fail(ErrorKind::unavailable, "unknown host");
      return found;
    };
    s.dial = [this](sockaddr_storage& address, socklen_t& length) {
      char text[INET6_ADDRSTRLEN] = {};
      if (address.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in&>(address).sin_addr, text, sizeof text);
      else
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6&>(address).sin6_addr, text,
                    sizeof text);
      {
        std::lock_guard lock(mutex_);
        dialled_.emplace_back(text);
      }
      sockaddr_in here{};
      here.sin_family = AF_INET;
      here.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      here.sin_port = htons(port_);
      std::memset(&address, 0, sizeof address);
      std::memcpy(&address, &here, sizeof here);
      length = sizeof here;
    };
    return s;
  }

 private:
  void serve() {
    while (!stopping_) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(head);
      }
      const std::string answer = handler_(head);
      std::size_t sent = 0;
      const auto pause = trickle_.load();
      while (sent < answer.size() && !stopping_) {
        const std::size_t chunk = pause.count() > 0 ? 1 : answer.size() - sent;
        const ssize_t n = ::send(client, answer.data() + sent, chunk, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
      }
      ::shutdown(client, SHUT_WR);
      ::close(client);
    }
  }

  std::function<std::string(const std::string&)> handler_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::chrono::milliseconds> trickle_{std::chrono::milliseconds(0)};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<std::string> dialled_;
  std::thread thread_;
};

// "HTTP/1.1 {status}" with the given header lines and body (Content-Length added unless given).
inline std::string http_answer(int status, std::vector<std::string> headers,
                               std::string body = "") {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  bool has_length = false;
  for (const std::string& h : headers) {
    out += h + "\r\n";
    if (h.starts_with("Content-Length:")) has_length = true;
  }
  if (!has_length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  return out + body;
}

}  // namespace tavlo::testing
