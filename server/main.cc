// velk-server: the file server behind remote velk services. Start-up,
// signals and shutdown; the work is in the other files of this folder.
//
//   velk-server [--config FILE] [--key value | --key=value ...]
//   velk-server --check-config ...    check the configuration and exit
//   velk-server --version
//   velk-server hash-password [--user NAME]   reads a password on stdin
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "server/config.h"
#include "server/listener.h"
#include "server/log.h"
#include "server/privileges.h"
#include "server/reload.h"
#include "server/session.h"
#include "server/tls.h"
#include "platform/platform.h"
#include "store/channel.h"
#include "velk.h"

#ifndef VELK_VERSION
#define VELK_VERSION "0"
#endif

namespace velk::server {
namespace {

// Places of the handle table kept free of sessions' handles: a file creation
// needs one while it writes the key names.
constexpr int kCreatePlaces = 8;

int signalPipe[2] = {-1, -1};
std::atomic<int> stopSignals{0};

void OnSignal(int number) {
  if (number == SIGTERM || number == SIGINT) {
    // A second stop signal gives up on a graceful end.
    if (stopSignals.fetch_add(1) > 0) _exit(1);
  }
  const char byte = static_cast<char>(number);
  (void)!::write(signalPipe[1], &byte, 1);
}

void InstallSignals() {
  ::pipe2(signalPipe, O_NONBLOCK | O_CLOEXEC);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  for (int number : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) ::sigaction(number, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

int HashPassword(const Command& command) {
  std::string user = command.hashUser;
  if (user.empty()) user = "user";
  if (user.find(':') != std::string::npos) {
    std::fprintf(stderr, "velk-server: a user name may not hold ':'\n");
    return 2;
  }
  const bool terminal = ::isatty(0);
  termios saved{};
  if (terminal) {
    std::fprintf(stderr, "Password: ");
    ::tcgetattr(0, &saved);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(0, TCSANOW, &quiet);
  }
  std::string password;
  std::getline(std::cin, password);
  if (terminal) {
    ::tcsetattr(0, TCSANOW, &saved);
    std::fprintf(stderr, "\n");
  }
  if (password.empty()) {
    std::fprintf(stderr, "velk-server: empty password\n");
    return 2;
  }
  const std::string line = HashPasswordLine(user, password);
  std::fill(password.begin(), password.end(), '\0');
  if (line.empty()) {
    std::fprintf(stderr, "velk-server: hashing failed\n");
    return 1;
  }
  std::printf("%s\n", line.c_str());
  return 0;
}

// The data root must be a directory that only its owner may change: a
// hard link planted from outside could otherwise reach any file.
std::string CheckDataRoot(const std::string& root) {
  struct stat status {};
  if (::stat(root.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    return "data_root " + root + " is not a directory";
  }
  if ((status.st_mode & 022) != 0) return "data_root " + root + " is group- or world-writable";
  return {};
}

bool WritePortFile(const std::string& path, const std::vector<Listener>& listeners) {
  const std::string temporary = path + ".tmp";
  {
    std::ofstream file(temporary, std::ios::trunc);
    for (const Listener& l : listeners) {
      file << (l.address.tls ? "tls " : "plain ") << l.address.host << " " << l.boundPort << "\n";
    }
    if (!file) return false;
  }
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

// Tells a service manager that the server is ready, when one asked.
void NotifyReady() {
  const char* socketPath = std::getenv("NOTIFY_SOCKET");
  if (socketPath == nullptr || *socketPath == 0) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t length = std::strlen(socketPath);
  if (length >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, socketPath, length);
  if (address.sun_path[0] == '@') address.sun_path[0] = 0;
  const int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return;
  const char message[] = "READY=1";
  ::sendto(s, message, sizeof message - 1, 0, reinterpret_cast<sockaddr*>(&address),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
  ::close(s);
}

// The checks that need the files and accounts the configuration names: the
// service user, the data root, the TLS pair and the credentials (which must
// belong to the service user). Empty text when all are sound.
std::string CheckFiles(ServerContext& server, TlsContext& tls, ServiceUser& user) {
  const Config& config = server.config;
  std::string error = ResolveServiceUser(config.user, user);
  if (error.empty()) error = CheckDataRoot(config.dataRoot);
  if (error.empty() && AnyTlsListener(config)) error = tls.Load(TlsFilesOf(config));
  if (error.empty()) error = server.auth.Load(config.auth, config.credentials, user.uid);
  return error;
}

int Serve(ServerContext& server, int argc, char** argv) {
  Config& config = server.config;
  LogLevel level;
  ParseLogLevel(config.logLevel, level);
  SetLogLevel(level);
  TlsContext tls;
  ServiceUser user;
  std::string error = CheckFiles(server, tls, user);
  if (error.empty()) {
    // Every path the engine opens from now on, reopens and segment files
    // included, resolves beneath the root and never outside it.
    const int root = ::open(config.dataRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0 || velk::platform::ConfinePaths(root, config.followSymlinksWithinRoot) != 0) {
      error = "cannot confine paths to data_root";
    }
    server.rootPrefix.clear();
  }
  if (!error.empty()) {
    Log(LogLevel::kError, "start-failed", "reason=" + Quoted(error));
    return 1;
  }
  // The server's own handle table: every session's handles, and a few
  // places that a file creation needs for a moment.
  velk::store::SetChannelCapacity(static_cast<size_t>(config.maxHandles) + kCreatePlaces);
  server.budget.limit = config.maxHandles;
  if (VelkLibInit(1) != 1) {
    Log(LogLevel::kError, "start-failed", "reason=library");
    return 1;
  }
  for (const auto& [option, value] : config.libOptions) {
    int service = 0;
    VelkCreateService(&service, nullptr, 0, 0, nullptr, nullptr, nullptr);
    const int rc = VelkSetLibOption(service, option, value);
    VelkDestroyService(service);
    if (rc != 1) {
      Log(LogLevel::kError, "start-failed", "reason=lib-option option=" + std::to_string(option));
      return 1;
    }
  }
  for (const ListenAddress& l : config.listeners) {
    if (!l.tls && !IsLoopback(l.host)) {
      Log(LogLevel::kWarn, "plaintext-listener", "address=" + Quoted(l.host));
    }
  }
  std::vector<Listener> listeners;
  error = BindListeners(config, listeners);
  // Root is given up once the ports are bound and the key and credentials
  // read; the port file is written by the service user.
  if (error.empty()) error = DropPrivileges(user);
  if (error.empty() && !config.portFile.empty() && !WritePortFile(config.portFile, listeners)) {
    error = "cannot write port_file";
  }
  if (!error.empty()) {
    Log(LogLevel::kError, "start-failed", "reason=" + Quoted(error));
    return 1;
  }
  if (user.drop) {
    Log(LogLevel::kInfo, "privileges-dropped", "user=" + Quoted(user.name) + " uid=" +
                                                 std::to_string(user.uid) + " gid=" + std::to_string(user.gid));
  } else if (::geteuid() == 0) {
    Log(LogLevel::kWarn, "running-as-root", "hint=" + Quoted("set user = to a service account"));
  }
  Registry registry(server);
  Acceptor acceptor(server, registry, tls);
  NotifyReady();
  Log(LogLevel::kInfo, "started", "version=" VELK_VERSION);
  bool stop = false;
  while (!stop) {
    std::vector<pollfd> entries;
    entries.push_back({signalPipe[0], POLLIN, 0});
    for (const Listener& l : listeners) entries.push_back({l.socket, POLLIN, 0});
    if (::poll(entries.data(), entries.size(), 200) > 0) {
      char signals[16];
      const ssize_t n = ::read(signalPipe[0], signals, sizeof signals);
      for (ssize_t i = 0; i < n; ++i) {
        if (signals[i] == SIGTERM || signals[i] == SIGINT) stop = true;
        if (signals[i] == SIGHUP) {
          const ReloadResult reload = Reload(argc, argv, config, user.uid, tls, server.auth);
          if (!reload.error.empty()) {
            Log(LogLevel::kError, "reload-failed", "reason=" + Quoted(reload.error) + " kept=previous");
          } else {
            Log(LogLevel::kInfo, "reloaded");
            if (reload.restartNeeded) Log(LogLevel::kWarn, "reload-restart-needed");
          }
        }
        if (signals[i] == SIGUSR1) {
          Log(LogLevel::kInfo, "stats",
              "sessions=" + std::to_string(registry.LiveCount()) +
                  " connections=" + std::to_string(Stream::OpenCount()) +
                  " handles=" + std::to_string(server.budget.inUse.load()) +
                  " requests=" + std::to_string(server.requests.load()) +
                  " replays=" + std::to_string(server.replays.load()) +
                  " refusals=" + std::to_string(server.refusals.load()));
        }
      }
      for (size_t i = 1; i < entries.size() && !stop; ++i) {
        if (entries[i].revents & POLLIN) acceptor.AcceptFrom(listeners[i - 1]);
      }
    }
    registry.Reap();
  }
  Log(LogLevel::kInfo, "stopping");
  for (Listener& l : listeners) ::close(l.socket);
  // Every session finishes its call and replies, then closes its files.
  if (!registry.StopAll(std::chrono::seconds(config.drainTimeout))) {
    Log(LogLevel::kError, "drain-timeout", "sessions=" + std::to_string(registry.LiveCount()));
    _exit(1);
  }
  const auto handshakeEnd = Clock::now() + std::chrono::seconds(config.handshakeTimeout + 1);
  while (acceptor.Pending() > 0 && Clock::now() < handshakeEnd) {
    ::poll(nullptr, 0, 20);
  }
  if (acceptor.Pending() > 0) _exit(1);
  const int down = VelkLibShutDown();
  Log(LogLevel::kInfo, "stopped");
  return down == 1 ? 0 : 1;
}

}  // namespace
}  // namespace velk::server

int main(int argc, char** argv) {
  using namespace velk::server;
  auto server = std::make_unique<ServerContext>();
  Command command;
  const std::string error = LoadConfig(argc, argv, server->config, command);
  if (!error.empty()) {
    std::fprintf(stderr, "velk-server: %s\n", error.c_str());
    return 2;
  }
  if (command.version) {
    std::printf("velk-server %s\n", VELK_VERSION);
    return 0;
  }
  if (command.hashPassword) return HashPassword(command);
  const std::string problem = CheckConfig(server->config);
  if (!problem.empty()) {
    std::fprintf(stderr, "velk-server: %s\n", problem.c_str());
    return 2;
  }
  if (command.checkConfig) {
    TlsContext tls;
    ServiceUser user;
    const std::string files = CheckFiles(*server, tls, user);
    if (!files.empty()) {
      std::fprintf(stderr, "velk-server: %s\n", files.c_str());
      return 2;
    }
    std::printf("configuration ok\n");
    return 0;
  }
  InstallSignals();
  return Serve(*server, argc, argv);
}
