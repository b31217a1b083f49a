// remote_bench: velk through velk-server on loopback against the floor of a
// raw TCP ping-pong with the same message sizes, and against local calls.
//
//   remote_bench --server PATH [--seconds S] [--records N] [--runs R]
//
// W2 is a point read by a 10-byte key of a 110-byte record (a request of 32
// bytes, a reply of 124 on the wire); W1 an insert of such a record. Each
// configuration runs for S seconds (default 2) and reports calls per second,
// the median and 99th-percentile latency and the ratio to its floor; with
// R runs (default 1) every configuration is measured R times, the runs
// interleaved, and each figure is the median of its R values. The
// server is started by the program with port 0 and a port file, plain and
// TLS (a self-signed certificate made with the openssl tool; TLS rows are
// left out without it), over a fresh directory that is removed at the end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "velk.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kKeyLength = 10, kRecordLength = 110;
constexpr size_t kRequestBytes = 32, kReplyBytes = 124;
// Keys are k%09d: room for 999 slots of a million inserts above the loaded ones.
constexpr int kInsertsPerSlot = 1000000;

struct Result {
  double callsPerSecond = 0;
  double p50 = 0, p99 = 0;  // microseconds
};

std::string KeyOf(int n) {
  char key[16];
  std::snprintf(key, sizeof key, "k%09d", n);
  return key;
}

std::string RecordOf(int n) {
  std::string record = KeyOf(n);
  record.resize(kRecordLength, 'v');
  return record;
}

// Runs `call` on `threads` threads for `seconds`; each thread first runs
// `setUp(thread)` (which makes what the calls use) and its calls get the
// thread's number. Latencies of every call go into one pool.
Result Measure(int threads, double seconds, const std::function<void(int)>& setUp,
               const std::function<bool(int, std::mt19937&)>& call,
               const std::function<void(int)>& tearDown) {
  std::vector<std::vector<float>> latencies(threads);
  std::vector<long> counts(threads, 0);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false}, stop{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      setUp(t);
      std::mt19937 random(static_cast<unsigned>(t) * 7919u + 1u);
      latencies[t].reserve(1 << 20);
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      while (!stop.load()) {
        const auto start = Clock::now();
        if (!call(t, random)) break;
        latencies[t].push_back(
            std::chrono::duration<float, std::micro>(Clock::now() - start).count());
        ++counts[t];
      }
      tearDown(t);
    });
  }
  while (ready.load() < threads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto begin = Clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  for (std::thread& w : workers) w.join();
  std::vector<float> all;
  long total = 0;
  for (int t = 0; t < threads; ++t) {
    all.insert(all.end(), latencies[t].begin(), latencies[t].end());
    total += counts[t];
  }
  Result result;
  result.callsPerSecond = total / elapsed;
  if (!all.empty()) {
    std::sort(all.begin(), all.end());
    result.p50 = all[all.size() / 2];
    result.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return result;
}

// ---- the raw TCP floor ------------------------------------------------------

bool ExactlyRead(int s, void* into, size_t n) {
  auto* p = static_cast<char*>(into);
  while (n > 0) {
    const ssize_t got = ::recv(s, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool ExactlyWrite(int s, const void* from, size_t n) {
  auto* p = static_cast<const char*>(from);
  while (n > 0) {
    const ssize_t put = ::send(s, p, n, MSG_NOSIGNAL);
    if (put <= 0) return false;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

void NoDelay(int s) {
  const int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A blocking echo peer: reads a request of kRequestBytes, answers kReplyBytes.
class PingPongPeer {
 public:
  PingPongPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 64);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int s = ::accept(listener_, nullptr, nullptr);
        if (s < 0) return;
        NoDelay(s);
        std::thread([s] {
          char request[kRequestBytes], reply[kReplyBytes] = {};
          while (ExactlyRead(s, request, sizeof request) && ExactlyWrite(s, reply, sizeof reply)) {
          }
          ::close(s);
        }).detach();
      }
    });
  }
  ~PingPongPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
  }
  int Connect() const {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
    NoDelay(s);
    return s;
  }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
};

Result RawPingPong(const PingPongPeer& peer, int connections, double seconds) {
  std::vector<int> sockets(connections, -1);
  return Measure(
      connections, seconds, [&](int t) { sockets[t] = peer.Connect(); },
      [&](int t, std::mt19937&) {
        char request[kRequestBytes] = {}, reply[kReplyBytes];
        return ExactlyWrite(sockets[t], request, sizeof request) &&
               ExactlyRead(sockets[t], reply, sizeof reply);
      },
      [&](int t) { ::close(sockets[t]); });
}

// ---- the server ---------------------------------------------------------------

struct Server {
  pid_t pid = -1;
  int plainPort = 0, tlsPort = 0;
  std::string caFile;
};

Server StartServer(const std::string& binary, const std::string& root, const std::string& scratch) {
  Server server;
  const std::string cert = scratch + "/server.crt", key = scratch + "/server.key";
  const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
                           "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 "
                           "-keyout " + key + " -out " + cert + " >/dev/null 2>&1 && chmod 600 " + key;
  const bool tls = std::system(make.c_str()) == 0;
  const std::string ports = scratch + "/ports";
  std::vector<std::string> args = {binary, "--data-root", root, "--port-file", ports,
                                   "--log-level", "error", "--listen", "127.0.0.1:0",
                                   "--max-handles-per-session", "32"};
  if (tls) args.insert(args.end(), {"--listen-tls", "127.0.0.1:0", "--tls-cert", cert, "--tls-key", key});
  server.pid = ::fork();
  if (server.pid == 0) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  for (int i = 0; i < 2000 && server.plainPort == 0; ++i) {
    std::ifstream file(ports);
    std::string kind, host;
    int port = 0;
    while (file >> kind >> host >> port) (kind == "tls" ? server.tlsPort : server.plainPort) = port;
    if (server.plainPort == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (tls) server.caFile = cert;
  return server;
}

void Load(const std::string& path, int records) {
  int service = 0, handle = 0;
  VelkCreateService(&service, nullptr, 0, 0, nullptr, nullptr, nullptr);
  VelkFileCreate(service, path.c_str(), 1, kRecordLength, 0, 0, "[0:1:10]", 0, 0, 0);
  VelkOpen(service, &handle, path.c_str(), 0, nullptr, nullptr, 1);
  for (int n = 0; n < records; ++n) {
    std::string record = RecordOf(n);
    DataRef data{kRecordLength, record.data()};
    VelkWrite(handle, &data, 0);
  }
  VelkDestroyService(service);
}

// Point reads (or inserts) on `connections` services of their own, each on
// file `file(t)`, through `host`:`port` (a null host: local services).
Result Calls(const char* host, int port, const std::string& caFile, int connections,
             const std::function<std::string(int)>& file, int records, bool insert, double seconds) {
  std::vector<int> services(connections, 0), handles(connections, 0);
  std::vector<int> nextInsert(connections, 0);
  // Each thread of each measurement inserts keys of its own slot, so that
  // repeated runs never insert a key twice.
  static int slots = 0;
  const int insertSlot = slots;
  slots += connections;
  return Measure(
      connections, seconds,
      [&](int t) {
        VelkCreateService(&services[t], host, static_cast<unsigned>(port), !caFile.empty(),
                          caFile.empty() ? nullptr : caFile.c_str(), "bench", "bench");
        VelkOpen(services[t], &handles[t], file(t).c_str(), 0, nullptr, nullptr, 0);
        nextInsert[t] = records + (insertSlot + t) * kInsertsPerSlot;
      },
      [&](int t, std::mt19937& random) {
        if (insert) {
          std::string record = RecordOf(nextInsert[t]++);
          DataRef data{kRecordLength, record.data()};
          return VelkWrite(handles[t], &data, 0) == 1;
        }
        const std::string key = KeyOf(static_cast<int>(random() % static_cast<unsigned>(records)));
        DataRef k{kKeyLength, const_cast<char*>(key.data())}, out{0, nullptr};
        return VelkKeyRead(handles[t], &out, &k, 0, 0) == 1 && out.length == kRecordLength;
      },
      [&](int t) { VelkDestroyService(services[t]); });
}

// One configuration of the table: how to measure it, and the row whose
// rate is its floor (-1: none).
struct Configuration {
  std::string name;
  std::function<Result()> measure;
  int floor = -1;
  std::vector<Result> runs;
};

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The median of each figure over the runs.
Result MedianOf(const std::vector<Result>& runs) {
  std::vector<double> rates, p50s, p99s;
  for (const Result& r : runs) {
    rates.push_back(r.callsPerSecond);
    p50s.push_back(r.p50);
    p99s.push_back(r.p99);
  }
  return Result{Median(rates), Median(p50s), Median(p99s)};
}

void Row(const std::string& name, const Result& r, const Result* floor) {
  std::printf("| %-44s | %10.0f | %7.1f | %7.1f |", name.c_str(), r.callsPerSecond, r.p50, r.p99);
  if (floor != nullptr && floor->callsPerSecond > 0) {
    std::printf(" %5.2f |\n", r.callsPerSecond / floor->callsPerSecond);
  } else {
    std::printf("       |\n");
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary;
  double seconds = 2;
  int records = 100000, runs = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--server") binary = argv[i + 1];
    else if (flag == "--seconds") seconds = std::atof(argv[i + 1]);
    else if (flag == "--records") records = std::atoi(argv[i + 1]);
    else if (flag == "--runs") runs = std::atoi(argv[i + 1]);
  }
  if (binary.empty() || seconds <= 0 || records <= 0 || runs <= 0) {
    std::fprintf(stderr, "usage: remote_bench --server PATH [--seconds S] [--records N] [--runs R]\n");
    return 2;
  }
  char pattern[] = "/tmp/velk-remote-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string base = pattern, root = base + "/root", scratch = base + "/scratch";
  std::filesystem::create_directory(root);
  std::filesystem::create_directory(scratch);
  std::filesystem::permissions(root, std::filesystem::perms::owner_all);
  if (VelkLibInit(1) != 1) return 1;
  constexpr int kFiles = 16;
  for (int f = 0; f < kFiles; ++f) Load(root + "/f" + std::to_string(f) + ".dat", records);
  const Server server = StartServer(binary, root, scratch);
  if (server.plainPort == 0) {
    std::fprintf(stderr, "remote_bench: velk-server did not start\n");
    return 1;
  }
  auto own = [](int t) { return "f" + std::to_string(t) + ".dat"; };
  auto shared = [](int) { return std::string("f0.dat"); };
  auto localOwn = [&](int t) { return root + "/" + own(t); };
  PingPongPeer peer;
  const char* loopback = "127.0.0.1";
  const int plain = server.plainPort, tls = server.tlsPort;
  const std::string& ca = server.caFile;
  std::vector<Configuration> table;
  auto add = [&](std::string name, std::function<Result()> measure, int floor) {
    table.push_back(Configuration{std::move(name), std::move(measure), floor, {}});
    return static_cast<int>(table.size()) - 1;
  };
  const int raw1 = add("raw TCP ping-pong, 32 B -> 124 B, 1 connection", [&] { return RawPingPong(peer, 1, seconds); }, -1);
  const int raw16 = add("raw TCP ping-pong, 16 connections", [&] { return RawPingPong(peer, 16, seconds); }, -1);
  add("W2 point read, local, 1 service", [&] { return Calls(nullptr, 0, "", 1, localOwn, records, false, seconds); }, -1);
  add("W2 point read, local, 16 services, 16 files",
      [&] { return Calls(nullptr, 0, "", 16, localOwn, records, false, seconds); }, -1);
  const int plain1 = add("W2 point read, plain TCP, 1 connection",
                         [&] { return Calls(loopback, plain, "", 1, own, records, false, seconds); }, raw1);
  const int plain16 = add("W2 point read, plain TCP, 16 connections, 16 files",
                          [&] { return Calls(loopback, plain, "", 16, own, records, false, seconds); }, raw16);
  add("W2 point read, plain TCP, 16 connections, 1 file",
      [&] { return Calls(loopback, plain, "", 16, shared, records, false, seconds); }, raw16);
  int tls1 = -1, tls16 = -1;
  if (tls != 0) {
    tls1 = add("W2 point read, TLS, 1 connection",
               [&] { return Calls(loopback, tls, ca, 1, own, records, false, seconds); }, raw1);
    tls16 = add("W2 point read, TLS, 16 connections, 16 files",
                [&] { return Calls(loopback, tls, ca, 16, own, records, false, seconds); }, raw16);
  }
  add("W1 insert, plain TCP, 1 connection", [&] { return Calls(loopback, plain, "", 1, own, records, true, seconds); }, raw1);
  add("W1 insert, plain TCP, 16 connections, 16 files",
      [&] { return Calls(loopback, plain, "", 16, own, records, true, seconds); }, raw16);
  // Interleaved: every run measures each configuration once, in table order,
  // so that a change in the machine's load falls on all rows alike.
  for (int run = 0; run < runs; ++run) {
    for (Configuration& c : table) c.runs.push_back(c.measure());
    std::fprintf(stderr, "remote_bench: run %d of %d done\n", run + 1, runs);
  }
  std::vector<Result> medians;
  for (const Configuration& c : table) medians.push_back(MedianOf(c.runs));
  std::printf("| configuration (%d records, %.0f s each, median of %d) | calls/s | p50 us | p99 us | vs raw |\n",
              records, seconds, runs);
  std::printf("|---|---:|---:|---:|---:|\n");
  for (size_t i = 0; i < table.size(); ++i) {
    Row(table[i].name, medians[i], table[i].floor >= 0 ? &medians[table[i].floor] : nullptr);
  }
  auto ratio = [&](int a, int b) {
    return medians[b].callsPerSecond > 0 ? medians[a].callsPerSecond / medians[b].callsPerSecond : 0;
  };
  if (tls1 >= 0) {
    std::printf("\nTLS / plain: %.2f on 1 connection, %.2f on 16 connections\n", ratio(tls1, plain1),
                ratio(tls16, plain16));
  }
  ::kill(server.pid, SIGTERM);
  ::waitpid(server.pid, nullptr, 0);
  std::filesystem::remove_all(base);
  return 0;
}
