// Deployment features of velk-server, each on a real server process: an
// encrypted TLS key opened through its password file (which never shows and
// does not stay in memory), SIGHUP reloads of the TLS pair, the credentials
// and the log level (all or nothing), the switch from root to a service
// account, and the readiness message to a service manager.
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "remote/test_certificates.h"
#include "server/credentials_file.h"
#include "server/server_process.h"
#include "temp_dir.h"
#include "velk.h"

namespace velk::testing {
namespace {

constexpr auto npos = std::string::npos;

// Opens the file anew on each call, so a poller such as WaitForLog sees what was added since the
// last look. A file that cannot be opened reads as empty text.
std::string ReadAll(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The unnamed stream is destroyed at the end of its statement, so the text is flushed and closed
// before the mode is set. The explicit chmod gives the exact mode whatever the umask is, and also
// resets the mode of a file that already existed.
void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path, std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// A status of -1 means there was no exit status: the pipe could not be opened, or the shell did
// not exit normally.
struct Outcome {
  int status = -1;
  std::string output;  // stdout and stderr
};

// Runs a shell command with no input, bounded in time.
Outcome RunShell(const std::string& command) {
  Outcome outcome;
  // Input from /dev/null turns a password prompt on stdin into an immediate end of file. A command
  // that hangs is stopped by timeout, which then exits with 124, a status none of the cases
  // expects.
  FILE* pipe = ::popen(("timeout 60 " + command + " </dev/null 2>&1").c_str(), "r");
  if (pipe == nullptr) return outcome;
  char buffer[512];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) outcome.output.append(buffer, n);
  const int status = ::pclose(pipe);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

int Occurrences(const std::string& text, const std::string& word) {
  int count = 0;
  // The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
  // twice in "aaa".
  for (size_t at = text.find(word); at != npos; at = text.find(word, at + 1)) ++count;
  return count;
}

// Waits (bounded) until `word` appears `count` times in the log at `path`.
bool WaitForLog(const std::string& path, const std::string& word, int count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // The count covers the log from its beginning, not from the time of the call. To wait for a
    // new line, a caller passes the number already there plus one.
    if (Occurrences(ReadAll(path), word) >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A TLS service on `port` that trusts `caFile` only, or 0 when refused.
int ConnectTls(int port, const std::string& caFile, const char* user, const char* password) {
  int service = 0;
  const int rc = VelkCreateService(&service, "127.0.0.1", static_cast<unsigned>(port), 1, caFile.c_str(),
                                   user, password);
  // A rejected certificate and a rejected login both come back as 0, so a test that expects a
  // refusal must leave just one possible cause for it.
  return rc == 1 ? service : 0;
}

// Whether the bytes of `secret` are anywhere in the writable memory of
// process `pid` (its heap, stacks and data).
bool MemoryHolds(pid_t pid, const std::string& secret) {
  // Takes the address ranges from the maps file and reads each at the same offset in the mem file,
  // where file offsets are the process's virtual addresses.
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream maps(proc + "/maps");
  std::ifstream memory(proc + "/mem", std::ios::binary);
  std::string line;
  std::vector<char> bytes;
  while (std::getline(maps, line)) {
    unsigned long long begin = 0, end = 0;
    char permissions[5] = {};
    // A line starting "7f10a000-7f10c000 rw-p" gives a region of 0x2000 = 8192 bytes and the
    // permissions "rw-p", which with the terminator fill the five characters.
    if (std::sscanf(line.c_str(), "%llx-%llx %4s", &begin, &end, permissions) != 3) continue;
    // Writable private memory only; the huge reserved areas of the
    // sanitizer runtime hold nothing the program wrote.
    if (permissions[0] != 'r' || permissions[1] != 'w' || end - begin > (256ull << 20)) continue;
    bytes.resize(end - begin);
    // A short read leaves the stream in a failed state, in which seekg and read do nothing.
    // Without this reset, one unreadable region would hide the regions after it.
    memory.clear();
    memory.seekg(static_cast<std::streamoff>(begin));
    memory.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Only the bytes really read are searched, since the rest of the buffer can still hold data of
    // an earlier region. std::search returns the end of that range when it finds nothing, so any
    // other result is a hit.
    const auto got = static_cast<size_t>(memory.gcount());
    if (std::search(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(got), secret.begin(),
                    secret.end()) != bytes.begin() + static_cast<std::ptrdiff_t>(got)) {
      return true;
    }
  }
  return false;
}

// ---- an encrypted TLS key and its password file ---------------------------

TEST(TlsKeyPassword, EncryptedKeysOpenWithTheirPasswordFileOnly) {
  ASSERT_EQ(VelkLibInit(1), 1);
  TempDir root, scratch, keys;
  Identity identity(keys.path(), "host", "DNS:localhost,IP:127.0.0.1");
  const std::string plainKey = keys.File("plain.key");
  identity.WriteKey(plainKey);
  // The spaces, colon and comma would expose a reader that stops at a separator. The word "horse"
  // is what the output checks look for, and the last 16 of the 43 characters, "aple of the west",
  // are what the memory scan looks for.
  const std::string password = "correct horse:battery 9, staple of the west";
  const std::string passwordFile = keys.File("password");
  WriteFile(passwordFile, password + "\n", 0600);
  const std::string wrongFile = keys.File("wrong");
  // The wrong password also contains "horse", so the output check covers a leak of a rejected
  // password as well.
  WriteFile(wrongFile, "correct horse\n", 0600);
  const std::string readableFile = keys.File("readable");
  // Holds the right password, so the mode is the one reason left to refuse it.
  WriteFile(readableFile, password + "\n", 0644);

  // Both encodings of an encrypted key: PKCS#8 and the older PEM header form.
  for (const std::string tool : {"pkey", "ec"}) {
    SCOPED_TRACE(tool);
    const std::string key = keys.File(tool + ".key");
    ASSERT_EQ(RunShell("openssl " + tool + " -in " + plainKey + " -aes-256-cbc -passout file:" + passwordFile +
                  " -out " + key).status, 0);
    ::chmod(key.c_str(), 0600);
    // PKCS#8 has the word in its BEGIN line and the older form has it in a Proc-Type header, so
    // one search confirms either encoding.
    ASSERT_NE(ReadAll(key).find("ENCRYPTED"), npos);

    struct Case {
      std::string flags;
      int status;
      const char* says;
    };
    const Case cases[] = {
        {"--tls-key-password-file " + passwordFile, 0, "configuration ok"},
        {"", 2, "is encrypted: set tls_key_password_file"},  // never a prompt
        {"--tls-key-password-file " + wrongFile, 2, "cannot load the TLS certificate and key"},
        {"--tls-key-password-file " + readableFile, 2, "must be mode 0600"},
        {"--tls-key-password-file " + keys.File("missing"), 2, "cannot read tls_key_password_file"},
    };
    for (const Case& c : cases) {
      const Outcome check = RunShell(std::string(VELK_SERVER_PATH) + " --check-config --data-root " + root.path() +
                                " --listen-tls 127.0.0.1:0 --tls-cert " + identity.pemPath() + " --tls-key " +
                                key + " " + c.flags);
      EXPECT_EQ(check.status, c.status) << c.flags << ": " << check.output;
      EXPECT_NE(check.output.find(c.says), npos) << c.flags << ": " << check.output;
      EXPECT_EQ(check.output.find("horse"), npos) << check.output;
    }

    const std::string log = scratch.File(tool + ".log");
    // The debug level makes the server log its requests too, which widens what the final search
    // for the password covers.
    ServerProcess server(root.path(), scratch.path(), Transport::kTls,
                         {"--tls-cert", identity.pemPath(), "--tls-key", key, "--tls-key-password-file",
                          passwordFile, "--log-level", "debug"},
                         log);
    const int service = ConnectTls(server.port(), identity.pemPath(), "user", "secret");
    ASSERT_NE(service, 0) << ReadAll(log);
    // A served request shows that start-up, and with it the use of the password, is over before
    // the memory is scanned.
    EXPECT_EQ(VelkFileCreate(service, (tool + ".dat").c_str(), 1, 10, 0, 0, "[0:1:4]", 0, 1, 0), 1);
    // Read once at start, then wiped: no copy stays in the server. (Only
    // the tail is looked for: the allocator reuses the head of freed blocks.)
    EXPECT_FALSE(MemoryHolds(server.pid(), password.substr(password.size() - 16)));
    EXPECT_EQ(VelkDestroyService(service), 1);
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(ReadAll(log).find("horse"), npos);
  }
}

// ---- SIGHUP ----------------------------------------------------------------

TEST(Reload, SighupTakesUpNewPairCredentialsAndLevelAllOrNothing) {
  ASSERT_EQ(VelkLibInit(1), 1);
  TempDir root, scratch, pairs;
  const std::string alice = HashLine(scratch, "alice", "alice pw");
  const std::string bob = HashLine(scratch, "bob", "bob pw");
  // An empty line would leave the user out of the credentials file, and a later refusal would then
  // prove nothing.
  ASSERT_FALSE(alice.empty());
  ASSERT_FALSE(bob.empty());
  const std::string users = scratch.File("users");
  WriteFile(users, alice + "\n", 0600);
  const std::string config = scratch.File("server.conf");
  WriteFile(config, "log_level = warn\n", 0600);
  const std::string log = scratch.File("log");
  ServerProcess server(root.path(), scratch.path(), Transport::kTls,
                       {"--config", config, "--auth", "password", "--credentials", users}, log);
  const std::string firstCa = pairs.File("first.pem");
  // The reload overwrites the server's certificate file in place, so the first certificate is kept
  // apart to test later that it is no longer accepted.
  std::filesystem::copy_file(server.caFile(), firstCa);

  const int before = ConnectTls(server.port(), firstCa, "alice", "alice pw");
  ASSERT_NE(before, 0);
  int handle = 0;
  ASSERT_EQ(VelkFileCreate(before, "f.dat", 1, 10, 0, 0, "[0:1:4]", 0, 1, 0), 1);
  ASSERT_GE(VelkOpen(before, &handle, "f.dat", 0, nullptr, nullptr, 0), 0);
  // The key is the first four bytes, "0001". Both the record and the key reference point into this
  // array, so changing bytes[3] later changes both.
  char bytes[] = "0001abcdef";
  DataRef record{10, bytes};
  EXPECT_EQ(VelkWrite(handle, &record, 0), 1);
  EXPECT_EQ(ConnectTls(server.port(), firstCa, "bob", "bob pw"), 0);
  // The create, open and write above left no request line at level warn. Request lines found later
  // therefore come from the new level.
  EXPECT_EQ(Occurrences(ReadAll(log), "event=request"), 0);

  // A new pair in the same files, bob added, debug logging.
  Identity second(pairs.path(), "second", "DNS:localhost,IP:127.0.0.1");
  std::filesystem::copy_file(second.pemPath(), server.caFile(),
                             std::filesystem::copy_options::overwrite_existing);
  second.WriteKey(server.keyPath());
  WriteFile(users, alice + "\n" + bob + "\n", 0600);
  WriteFile(config, "log_level = debug\n", 0600);
  // The signal goes out only after the certificate, key, credentials and configuration are all in
  // place, so the server cannot read a half-replaced set. kill returns before the reload is done,
  // hence the wait for its log line.
  ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
  ASSERT_TRUE(WaitForLog(log, "event=reloaded", 1)) << ReadAll(log);

  // This one login needs both the new certificate and the new credentials, since bob was refused
  // before.
  const int after = ConnectTls(server.port(), second.pemPath(), "bob", "bob pw");
  EXPECT_NE(after, 0);
  EXPECT_EQ(ConnectTls(server.port(), firstCa, "alice", "alice pw"), 0);  // the first pair is gone
  // The connection made before keeps its pair, its session and its files.
  DataRef out{0, nullptr};
  DataRef key{4, bytes};
  EXPECT_EQ(VelkKeyRead(handle, &out, &key, 0, 0), 1);
  // The record becomes "0002abcdef", a new key, so the write is not turned down as a duplicate of
  // the first.
  bytes[3] = '2';
  EXPECT_EQ(VelkWrite(handle, &record, 0), 1);
  EXPECT_GT(Occurrences(ReadAll(log), "event=request"), 0);

  // A reload that fails anywhere (here: credentials readable by others)
  // changes nothing, neither the pair nor the level.
  Identity third(pairs.path(), "third", "DNS:localhost,IP:127.0.0.1");
  // The new pair and the new level are valid in themselves. Only the mode of the credentials file
  // is wrong, so whatever changed anyway would show a partly applied reload.
  std::filesystem::copy_file(third.pemPath(), server.caFile(),
                             std::filesystem::copy_options::overwrite_existing);
  third.WriteKey(server.keyPath());
  WriteFile(config, "log_level = error\n", 0600);
  ::chmod(users.c_str(), 0644);
  ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
  ASSERT_TRUE(WaitForLog(log, "event=reload-failed", 1)) << ReadAll(log);
  EXPECT_NE(ReadAll(log).find("must be mode 0600"), npos);
  // Alice's password is still good, so only the certificate can cause this refusal.
  EXPECT_EQ(ConnectTls(server.port(), third.pemPath(), "alice", "alice pw"), 0);
  const int kept = ConnectTls(server.port(), second.pemPath(), "bob", "bob pw");
  EXPECT_NE(kept, 0);
  // Counted before the read, so that the wait is for that read's own line: with 7 lines now, it
  // waits for 8. At level error the line would not come and the wait would time out.
  const int requests = Occurrences(ReadAll(log), "event=request");
  EXPECT_EQ(VelkKeyRead(handle, &out, &key, 0, 0), 1);
  EXPECT_TRUE(WaitForLog(log, "event=request", requests + 1));  // still debug

  for (const int service : {before, after, kept}) {
    // The later two connections are checked with EXPECT, which lets the test go on, so they can be
    // 0 here.
    if (service != 0) {
      EXPECT_EQ(VelkDestroyService(service), 1);
    }
  }
  EXPECT_EQ(server.Stop(), 0);
  const std::string text = ReadAll(log);
  EXPECT_EQ(text.find("alice pw"), npos);
  EXPECT_EQ(text.find("bob pw"), npos);
}

// ---- started as root: the switch to the service account --------------------

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

bool FindAccount(const char* name, Account& account) {
  const passwd* entry = ::getpwnam(name);
  if (entry == nullptr) return false;
  account.uid = entry->pw_uid;
  account.gid = entry->pw_gid;
  // In and out: getgrouplist takes the capacity and stores the number of groups found. An account
  // in more than 64 groups makes it return -1, and the account counts as not found.
  int count = 64;
  account.groups.resize(static_cast<size_t>(count));
  if (::getgrouplist(name, entry->pw_gid, account.groups.data(), &count) < 0) return false;
  account.groups.resize(static_cast<size_t>(count));
  return true;
}

// The value of a "Name:" line of /proc/PID/status, tabs and spaces as one.
std::string StatusLine(pid_t pid, const std::string& name) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(file, line)) {
    // rfind from position 0 tests for a prefix, so the name matches only at the start of a line.
    // "Uid:" followed by four tabbed numbers comes back as the numbers with single spaces between
    // them.
    if (line.rfind(name + ":", 0) != 0) continue;
    std::istringstream words(line.substr(name.size() + 1));
    std::string word, value;
    while (words >> word) value += (value.empty() ? "" : " ") + word;
    return value;
  }
  // Differs from the empty string, which is a real value for a process without supplementary
  // groups.
  return "?";
}

TEST(PrivilegeDrop, RootGivesWayToTheServiceUserForGood) {
  if (::geteuid() != 0) GTEST_SKIP() << "the switch needs a test run as root";
  Account nobody;
  if (!FindAccount("nobody", nobody)) GTEST_SKIP() << "no account nobody";
  ASSERT_EQ(VelkLibInit(1), 1);
  TempDir root, scratch;
  // The directories are created by root, but the server works in them after the switch, so they
  // must belong to the account.
  ASSERT_EQ(::chown(root.path().c_str(), nobody.uid, nobody.gid), 0);
  ASSERT_EQ(::chown(scratch.path().c_str(), nobody.uid, nobody.gid), 0);
  const std::string users = scratch.File("users");
  WriteFile(users, HashLine(scratch, "alice", "alice pw") + "\n", 0600);
  const std::string rootsUsers = scratch.File("roots-users");
  // Same content and mode as the other file, but still owned by root, so ownership alone decides
  // between the last two cases.
  WriteFile(rootsUsers, ReadAll(users), 0600);
  ASSERT_EQ(::chown(users.c_str(), nobody.uid, nobody.gid), 0);

  // Who may name which account, checked before anything starts. The
  // credentials belong to the account the server runs as.
  const std::string asNobody = "setpriv --reuid=" + std::to_string(nobody.uid) + " --regid=" +
                               std::to_string(nobody.gid) + " --clear-groups ";
  // Ends in a space so that flags can be appended, while asNobody goes in front to give up root
  // before the server starts.
  const std::string check = std::string(VELK_SERVER_PATH) + " --check-config --data-root " + root.path() +
                            " --listen 127.0.0.1:0 ";
  const struct {
    std::string command;
    int status;
    const char* says;
  } cases[] = {
      {check + "--user velk-no-such-account", 2, "does not exist"},
      {asNobody + check + "--user root", 2, "needs the server to start as root"},
      {asNobody + check + "--user nobody", 0, "configuration ok"},
      {check + "--user nobody --auth password --credentials " + rootsUsers, 2, "must belong to"},
      {check + "--user nobody --auth password --credentials " + users, 0, "configuration ok"},
  };
  for (const auto& c : cases) {
    const Outcome outcome = RunShell(c.command);
    EXPECT_EQ(outcome.status, c.status) << c.command << ": " << outcome.output;
    EXPECT_NE(outcome.output.find(c.says), npos) << c.command << ": " << outcome.output;
  }

  ServerProcess server(root.path(), scratch.path(), Transport::kPlain,
                       {"--user", "nobody", "--auth", "password", "--credentials", users});
  const std::string uid = std::to_string(nobody.uid), gid = std::to_string(nobody.gid);
  // The four numbers are the real, effective, saved and filesystem ids. A saved id of 0 would let
  // the process become root again.
  EXPECT_EQ(StatusLine(server.pid(), "Uid"), uid + " " + uid + " " + uid + " " + uid);
  EXPECT_EQ(StatusLine(server.pid(), "Gid"), gid + " " + gid + " " + gid + " " + gid);
  std::string groups;
  for (const gid_t g : nobody.groups) groups += (groups.empty() ? "" : " ") + std::to_string(g);
  // Compared with the account's complete list, so a group left over from root would show.
  EXPECT_EQ(StatusLine(server.pid(), "Groups"), groups);
  EXPECT_EQ(StatusLine(server.pid(), "CapEff"), "0000000000000000");
  // The permitted set must be empty too, because a process can raise a permitted capability back
  // into its effective set.
  EXPECT_EQ(StatusLine(server.pid(), "CapPrm"), "0000000000000000");

  const int service = server.Connect("alice", "alice pw");
  ASSERT_NE(service, 0);
  ASSERT_EQ(VelkFileCreate(service, "owned.dat", 1, 10, 0, 0, "[0:1:4]", 0, 1, 0), 1);
  struct stat status {};
  ASSERT_EQ(::stat(root.File("owned.dat").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, nobody.uid);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(VelkDestroyService(service), 1);
  EXPECT_EQ(server.Stop(), 0);
}

// ---- readiness -------------------------------------------------------------

TEST(Readiness, ReadyGoesToTheNotifySocketOnceListening) {
  ASSERT_EQ(VelkLibInit(1), 1);
  for (const bool abstract : {false, true}) {
    SCOPED_TRACE(abstract ? "abstract socket" : "socket file");
    TempDir root, scratch;
    // A datagram socket keeps the message as one unit, and SOCK_CLOEXEC keeps the started server
    // from inheriting this descriptor.
    const int socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(socket, 0);
    const std::string name =
        abstract ? "@velk-notify-" + std::to_string(::getpid()) + "-" + scratch.path().substr(15)
                 : scratch.File("notify");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The name has to fit in sun_path. The "@" is the environment variable's spelling of an
    // abstract name; in the address itself that byte is zero.
    std::memcpy(address.sun_path, name.data(), name.size());
    if (abstract) address.sun_path[0] = 0;
    // The length counts just the bytes of the name, since in an abstract address trailing zeros
    // would become part of the name. With sun_path at offset 2, a name of 30 bytes gives 32.
    ASSERT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&address),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())), 0);
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    // The socket is bound before the server starts, so a message sent early waits in its queue.
    // The variable is set only around this construction, where the child process inherits it.
    ServerProcess server(root.path(), scratch.path(), Transport::kPlain);
    ::unsetenv("NOTIFY_SOCKET");
    pollfd entry{socket, POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, 20000), 1);
    char message[64] = {};
    // Seven is the length of "READY=1", so a trailing newline or another field would fail here.
    // Reading at most 63 bytes into the zeroed buffer keeps the text terminated.
    EXPECT_EQ(::recv(socket, message, sizeof message - 1, 0), 7);
    EXPECT_STREQ(message, "READY=1");
    const int service = server.Connect();
    EXPECT_NE(service, 0);
    if (service != 0) {
      EXPECT_EQ(VelkDestroyService(service), 1);
    }
    EXPECT_EQ(server.Stop(), 0);
    ::close(socket);
  }
}

}  // namespace
}  // namespace velk::testing
