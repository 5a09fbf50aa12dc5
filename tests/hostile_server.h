// A web server that misbehaves on purpose, on 127.0.0.1 and a free port.
// Paths that end in `hostileSuffix` (every path, when it is empty) get an
// answer that never ends: zeros as fast as it can send them with no length
// (kFlood), two bytes every half second under a length of ten megabytes
// (kTrickle), 300 bytes every quarter second under that length, a little
// over the 1 KiB/s a stall is (kSteady), or nothing at all, not even a head
// (kSilent). Other paths are served from the directory `root`, or 404.
// Each answer ends when the client goes, and all of them within 60 seconds.
// POSIX hosts.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "helpers.h"

namespace quorvane::testkit {

class HostileServer {
 public:
  enum class Mode { kFlood, kTrickle, kSteady, kSilent };
  HostileServer(Mode mode, std::string root = "", std::string hostileSuffix = "")
      : mode_(mode), root_(std::move(root)), suffix_(std::move(hostileSuffix)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener_, 8) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HostileServer() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool ready() const { return port_ != 0; }

 private:
  void serve() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      const int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char request[4096];
      const ssize_t got = recv(c, request, sizeof request - 1, 0);
      if (got > 0) {
        // "GET /path HTTP/1.1"
        const std::string line(request, static_cast<size_t>(got));
        const size_t start = line.find(' ') + 1, stop = line.find(' ', start);
        const std::string path = line.substr(start, stop - start);
        if (suffix_.empty() || path.ends_with(suffix_))
          endless(c, end);
        else
          file(c, path, line.starts_with("HEAD "));
      }
      close(c);
    }
  }
  void file(int c, const std::string& path, bool headOnly) {
    const std::string name = root_ + path;
    const std::string head =
        exists(name) && path.find("..") == std::string::npos
            ? "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(readText(name).size()) +
                  "\r\nConnection: close\r\n\r\n"
            : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    const std::string body =
        head.find(" 200 ") != std::string::npos && !headOnly ? readText(name) : "";
    sendAll(c, head + body);
  }
  void endless(int c, std::chrono::steady_clock::time_point end) {
    if (mode_ == Mode::kSilent) {
      // Until the client goes (its read end closed) or the end.
      char byte;
      while (!stop_ && std::chrono::steady_clock::now() < end &&
             recv(c, &byte, 1, MSG_DONTWAIT) != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return;
    }
    const std::string head =
        mode_ == Mode::kFlood
            ? "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"
            : "HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\nConnection: close\r\n\r\n";
    if (!sendAll(c, head)) return;
    const size_t piece = mode_ == Mode::kFlood ? 1 << 16 : mode_ == Mode::kSteady ? 300 : 2;
    const std::string zeros(piece, '\0');
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      if (!sendAll(c, zeros)) return;
      if (mode_ == Mode::kTrickle) std::this_thread::sleep_for(std::chrono::milliseconds(500));
      if (mode_ == Mode::kSteady) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }
  static bool sendAll(int c, const std::string& data) {
    for (size_t at = 0; at < data.size();) {
      const ssize_t n = send(c, data.data() + at, data.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }

  const Mode mode_;
  const std::string root_, suffix_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quorvane::testkit
