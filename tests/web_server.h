// A real web server for the checker's tests: nginx on 127.0.0.1, over HTTP
// or HTTPS. POSIX hosts.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "helpers.h"

namespace quorvane::testkit {

// nginx serving `root` on 127.0.0.1 and a free port, with `extra` lines in its
// server block; stopped when the object goes. The log format "connections"
// writes each request after the number of the connection it came on, and
// "ranges" each request with its status and the range it asked for.
class WebServer {
 public:
  // With `tls`, it speaks HTTPS with the certificate and key at those paths.
  struct Tls {
    std::string certificate, key;
  };
  WebServer(const std::string& work, const std::string& root, const std::string& extra,
            const std::optional<Tls>& tls = std::nullopt) {
    port_ = freePort();
    tls_ = tls.has_value();
    std::filesystem::create_directories(work + "/tmp");
    const std::string conf = work + "/nginx.conf";
    writeText(conf, "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + work +
                        "/nginx.pid;\nerror_log " + work +
                        "/error.log;\n"
                        "events { worker_connections 64; }\n"
                        "http {\n  access_log off;\n  client_body_temp_path " +
                        work +
                        "/tmp;\n"
                        "  proxy_temp_path " +
                        work + "/tmp;\n  fastcgi_temp_path " + work + "/tmp;\n  uwsgi_temp_path " +
                        work + "/tmp;\n  scgi_temp_path " + work +
                        "/tmp;\n  types { application/json json; application/gzip gz; }\n"
                        "  log_format connections '$connection $request';\n"
                        "  log_format ranges '$request $status \"$http_range\"';\n"
                        "  server {\n    listen 127.0.0.1:" +
                        std::to_string(port_) + (tls ? " ssl" : "") + ";\n    root " + root +
                        ";\n" +
                        (tls ? "    ssl_certificate " + tls->certificate +
                                   ";\n    ssl_certificate_key " + tls->key + ";\n"
                             : "") +
                        extra + "\n  }\n}\n");
    pid_ = fork();
    if (pid_ == 0) {
      execl(kNginx, kNginx, "-p", work.c_str(), "-c", conf.c_str(), nullptr);
      _exit(127);
    }
    // Ready once it accepts a connection.
    ready_ = waitFor([this] { return accepts(); }, 20);
  }
  ~WebServer() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return ready_; }
  std::string url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }

  static constexpr const char* kNginx = "/usr/sbin/nginx";

 private:
  // Binding to port 0, as the zeroed address asks, makes the kernel pick a free port, which
  // getsockname reads back. The socket is closed so that nginx can bind the port itself.
  static int freePort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
  }
  // Makes a new socket for each try. It tests the TCP connection only, with no TLS handshake or
  // request.
  bool accepts() const {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
  }

  int port_ = 0;
  bool tls_ = false;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace quorvane::testkit
