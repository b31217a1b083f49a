// A real velk-server process for tests: started on loopback with port 0 and
// a port file, over a data root of the test's own, stopped (or killed) and
// waited for when the test ends. Every wait is bounded.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "remote/test_certificates.h"
#include "velk.h"
#include "temp_dir.h"

namespace velk::testing {

enum class Transport { kPlain, kTls };

class ServerProcess {
 public:
  // Starts velk-server over `root` with `extra` flags. With kTls the server
  // gets a certificate for localhost and 127.0.0.1, made in `scratch`. The
  // log level is warn unless `extra` names one or a configuration file; with
  // `logFile` the server's log goes there instead of the test's stderr.
  ServerProcess(const std::string& root, const std::string& scratch, Transport transport,
                std::vector<std::string> extra = {}, std::string logFile = {})
      : root_(root), scratch_(scratch), transport_(transport), extra_(std::move(extra)),
        logFile_(std::move(logFile)) {
    if (transport_ == Transport::kTls) {
      identity_ = std::make_unique<Identity>(scratch_, "server", "DNS:localhost,IP:127.0.0.1");
      identity_->WriteKey(scratch_ + "/server.key");
    }
    Start();
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts the server again (after Kill or Stop) on a new port.
  void Start() {
    const std::string portFile = scratch_ + "/ports";
    ::unlink(portFile.c_str());
    std::vector<std::string> args = {VELK_SERVER_PATH, "--data-root", root_, "--port-file", portFile};
    if (std::find(extra_.begin(), extra_.end(), "--log-level") == extra_.end() &&
        std::find(extra_.begin(), extra_.end(), "--config") == extra_.end()) {
      args.insert(args.end(), {"--log-level", "warn"});
    }
    if (transport_ == Transport::kTls) {
      args.insert(args.end(), {"--listen-tls", "127.0.0.1:0", "--tls-cert", identity_->pemPath(),
                               "--tls-key", scratch_ + "/server.key"});
    } else {
      args.insert(args.end(), {"--listen", "127.0.0.1:0"});
    }
    args.insert(args.end(), extra_.begin(), extra_.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      // The server never outlives a test process that dies early.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (!logFile_.empty()) {
        const int log = ::open(logFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (log < 0 || ::dup2(log, 2) < 0) ::_exit(127);
      }
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ASSERT_GT(pid_, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream file(portFile);
      std::string kind, host;
      int port = 0;
      if (file >> kind >> host >> port) {
        port_ = port;
        return;
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        FAIL() << "velk-server exited at start";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "velk-server wrote no port file";
  }

  // Sends `signal` and waits (bounded) for the exit; returns the exit
  // status, or -1 when killed by a signal or not ended in time.
  int Stop(int signal = SIGTERM, std::chrono::seconds limit = std::chrono::seconds(30)) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  // A service on this server, or 0 when the set-up failed.
  int Connect(const char* text1 = "user", const char* text2 = "secret") const {
    int service = 0;
    const bool tls = transport_ == Transport::kTls;
    const int rc = VelkCreateService(&service, "127.0.0.1", static_cast<unsigned>(port_), tls ? 1 : 0,
                                     tls ? identity_->pemPath().c_str() : nullptr, text1, text2);
    return rc == 1 ? service : 0;
  }

  int port() const { return port_; }
  bool tls() const { return transport_ == Transport::kTls; }
  // The certificate a TLS client trusts ("" over plain TCP).
  std::string caFile() const { return identity_ != nullptr ? identity_->pemPath() : std::string(); }
  // The key of that certificate, in PEM (TLS only).
  std::string keyPath() const { return scratch_ + "/server.key"; }
  pid_t pid() const { return pid_; }
  const std::string& root() const { return root_; }

  // Descriptors and threads of the server process now.
  int DescriptorCount() const { return CountEntries("/proc/" + std::to_string(pid_) + "/fd"); }
  int ThreadCount() const { return CountEntries("/proc/" + std::to_string(pid_) + "/task"); }

 private:
  static int CountEntries(const std::string& directory) {
    std::error_code error;
    int count = 0;
    for (auto it = std::filesystem::directory_iterator(directory, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
      ++count;
    }
    return count;
  }

  std::string root_, scratch_;
  Transport transport_;
  std::vector<std::string> extra_;
  std::string logFile_;
  std::unique_ptr<Identity> identity_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace velk::testing
