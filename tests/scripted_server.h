// A web server that plays the failures no real object store makes on
// demand (a 503 or 429 slow-down, a connection dropped before its answer):
// each connection gets the next of the answers it was given, whole, after
// its request was read whole, and is closed; an empty answer closes it
// without a word. Once they run out, 404. The first line of each request is
// kept. On 127.0.0.1 and a free port; POSIX hosts.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::testkit {

class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<std::string> answers) : answers_(std::move(answers)) {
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
  ~ScriptedServer() {
    shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool ready() const { return port_ != 0; }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

  // An answer of `status` with `body`, and the further header lines given.
  static std::string answer(int status, const std::string& body = "",
                            const std::string& headers = "") {
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + headers +
           "Connection: close\r\n\r\n" + body;
  }

 private:
  void serve() {
    for (size_t next = 0;; ++next) {
      const int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      const std::string request = readRequest(c);
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(request.substr(0, request.find("\r\n")));
      }
      const std::string reply = next < answers_.size() ? answers_[next] : answer(404);
      for (size_t at = 0; at < reply.size();) {
        const ssize_t n = send(c, reply.data() + at, reply.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      close(c);
    }
  }
  // The head, then as many bytes of body as it declares (asked for at once
  // where the client waits to be asked).
  static std::string readRequest(int c) {
    std::string got;
    char buf[4096];
    size_t want = std::string::npos;
    while (want == std::string::npos || got.size() < want) {
      const ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      const size_t end = got.find("\r\n\r\n");
      if (want == std::string::npos && end != std::string::npos) {
        size_t length = 0;
        for (const char* name : {"Content-Length: ", "content-length: "})
          if (const size_t at = got.find(name); at != std::string::npos && at < end)
            length = std::strtoull(got.c_str() + at + 16, nullptr, 10);
        want = end + 4 + length;
        if (got.find("Expect: 100-continue") < end)
          send(c, "HTTP/1.1 100 Continue\r\n\r\n", 25, MSG_NOSIGNAL);
      }
    }
    return got;
  }

  const std::vector<std::string> answers_;
  int listener_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace quorvane::testkit
