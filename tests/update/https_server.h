// A local HTTPS server for the update tests (https_server.py), with its own
// freshly made certificate for 127.0.0.1. Started in the constructor, stopped
// in the destructor.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

extern char** environ;

namespace update::testing {

class HttpsServer {
 public:
  // The certificate has to exist before start(), which hands its path to the server. Starting sits
  // in a void function of its own because ASSERT_* cannot be used in a constructor; after a failed
  // one the object still exists, with port_ left at 0.
  HttpsServer() {
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
        "/CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout " +
        shell_quote(key_path()) + " -out " + shell_quote(cert_path()) + " 2>/dev/null");
    start();
  }
  ~HttpsServer() {
    // While pid_ is -1 there is no process to end, and kill(-1) would signal every process this
    // user may signal. waitpid() returns once the server has ended, so it is gone before keys_ and
    // files_ are destroyed.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would hold the same pid_, and its destructor would signal that process a second time.
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Files served under /files/<name> (and by name at any path).
  const fs::path& root() const { return files_.path(); }
  std::string cert_pem() const { return read_text(cert_path()); }

  // The requests seen so far, oldest first: {"path": ..., "headers": {...}}.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::istringstream lines(read_text(root() / "requests.jsonl"));
    for (std::string line; std::getline(lines, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  std::string cert_path() const { return (keys_.path() / "cert.pem").string(); }
  std::string key_path() const { return (keys_.path() / "key.pem").string(); }

  void start() {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    std::string script = PELLIX_SOURCE_DIR "/tests/update/https_server.py";
    std::string cert = cert_path(), key = key_path(), root_dir = root().string();
    // posix_spawn takes writable char pointers, so the strings are named locals that outlive the
    // call; the nullptr ends the list.
    std::vector<char*> argv = {const_cast<char*>("/usr/bin/python3"),
                               script.data(),
                               const_cast<char*>("--cert"),
                               cert.data(),
                               const_cast<char*>("--key"),
                               key.data(),
                               const_cast<char*>("--root"),
                               root_dir.data(),
                               nullptr};
    int rc = ::posix_spawn(&pid_, "/usr/bin/python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    ASSERT_EQ(rc, 0);
    // The server's first line of output is its port: "8443\n" makes port_ 8443. The parent's copy
    // of the write end is closed before reading, so a server that ends early gives end of file and
    // an empty line instead of a wait without end.
    std::string line;
    char c;
    while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(pipe_fds[0]);
    ASSERT_FALSE(line.empty()) << "the test server did not start";
    port_ = std::stoi(line);
  }

  TempDir keys_;
  TempDir files_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace update::testing
