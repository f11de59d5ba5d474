// Helpers for tests that talk to the sign-in's loopback listener as a browser
// (or a stray local process) would, and that read what the program printed.
// Blocking calls with generous safety limits so a fault fails instead of hanging.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace loopback {

inline constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";

// A connected socket to 127.0.0.1:port, closed on destruction.
class Client {
 public:
  explicit Client(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    timeval limit{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  void finish_sending() { ::shutdown(fd_, SHUT_WR); }
  // True once the listener has closed this connection without a byte of
  // answer (false if it is still open after `limit`, or answered).
  bool closed_unanswered(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) return false;
    char byte = 0;
    return ::recv(fd_, &byte, 1, MSG_DONTWAIT) <= 0;
  }
  // Everything the listener writes until it closes (or 30 s pass).
  std::string answer() {
    std::string text;
    char chunk[512];
    for (;;) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return text;
      text.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

// One request, one answer, as a browser does it.
inline std::string exchange(uint16_t port, std::string_view request) {
  Client client(port);
  client.send(request);
  return client.answer();
}

inline bool refuses(uint16_t port) {
  return !Client(port).connected();
}

inline bool wait_until_refused(uint16_t port, std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!refuses(port)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// This process's descriptors of TCP sockets whose own address has `port`:
// a listener on it and the connections it accepted, not clients of it.
inline std::vector<int> descriptors_on(uint16_t port) {
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) continue;
    sockaddr_in own{};
    socklen_t size = sizeof own;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &size) != 0 || own.sin_family != AF_INET)
      continue;
    if (ntohs(own.sin_port) == port) found.push_back(fd);
  }
  return found;
}

inline bool close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

inline std::string callback(std::string_view query, uint16_t port) {
  return "GET /callback?" + std::string(query) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nUser-Agent: test\r\n\r\n";
}

inline std::string redirect(std::string_view origin) {
  return "HTTP/1.1 303 See Other\r\nLocation: " + std::string(origin) +
         "/_op/app-signed-in\r\nConnection: close\r\n\r\n";
}

// Sends standard error to a file while it lives, so lines written from any
// thread can be awaited and read.
class StderrFile {
 public:
  StderrFile()
      : path_(std::filesystem::temp_directory_path() / ("pellix-stderr-" + std::to_string(::getpid()))),
        saved_(::dup(STDERR_FILENO)) {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrFile() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::filesystem::remove(path_);
  }
  StderrFile(const StderrFile&) = delete;
  StderrFile& operator=(const StderrFile&) = delete;

  std::string text() const {
    std::ifstream in(path_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  // True once `needle` appears (or false after `limit`).
  bool wait_for(std::string_view needle, std::chrono::seconds limit = std::chrono::seconds(10)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (text().find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  std::filesystem::path path_;
  int saved_;
};

}  // namespace loopback
