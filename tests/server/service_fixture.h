// A service of one of three kinds for the C API behaviour suites: local over
// a temporary folder, or remote through a real velk-server process on
// loopback (plain TCP or TLS, port 0, no authentication) whose data root is
// that folder. Calls take `Path(name)`; the test reads bytes and runs the
// verifier on `RealPath(name)`, the file the call reached either way.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "file_bytes.h"
#ifdef VELK_SERVER_PATH
#include "server/server_process.h"
#endif
#include "temp_dir.h"
#include "velk.h"

namespace velk::testing {

enum class ServiceKind { kLocal, kTcp, kTls };

inline const char* KindName(ServiceKind kind) {
  switch (kind) {
    case ServiceKind::kLocal: return "Local";
    case ServiceKind::kTcp: return "Tcp";
    case ServiceKind::kTls: return "Tls";
  }
  return "Unknown";
}

inline void PrintTo(ServiceKind kind, std::ostream* out) { *out << KindName(kind); }

// The kinds this build can run: the remote ones need the server program.
#ifdef VELK_SERVER_PATH
inline const ServiceKind kAllServiceKinds[] = {ServiceKind::kLocal, ServiceKind::kTcp, ServiceKind::kTls};
#else
inline const ServiceKind kAllServiceKinds[] = {ServiceKind::kLocal};
#endif

class ServiceFixture {
 public:
  // The library must be initialised already. A failed start records a
  // fatal failure and leaves service() 0.
  explicit ServiceFixture(ServiceKind kind) : kind_(kind) {
    if (kind_ == ServiceKind::kLocal) {
      EXPECT_EQ(VelkCreateService(&service_, nullptr, 0, 0, nullptr, nullptr, nullptr), 1);
      return;
    }
#ifdef VELK_SERVER_PATH
    server_ = std::make_unique<ServerProcess>(root_.path(), scratch_.path(),
                                              kind_ == ServiceKind::kTls ? Transport::kTls : Transport::kPlain,
                                              std::vector<std::string>{"--auth", "none"});
    if (server_->port() == 0) return;
    service_ = server_->Connect();
    if (service_ == 0) {
      ADD_FAILURE() << "no service on velk-server port " << server_->port();
    }
#else
    ADD_FAILURE() << "this build has no velk-server";
#endif
  }
  ~ServiceFixture() {
    if (service_ != 0) VelkDestroyService(service_);
#ifdef VELK_SERVER_PATH
    if (server_ != nullptr) {
      EXPECT_EQ(server_->Stop(), 0) << "velk-server did not end cleanly";
    }
#endif
  }
  ServiceFixture(const ServiceFixture&) = delete;
  ServiceFixture& operator=(const ServiceFixture&) = delete;

  int service() const { return service_; }
#ifdef VELK_SERVER_PATH
  // One more service on the same server (remote kinds only), or 0.
  int Connect() const { return server_ != nullptr ? server_->Connect() : 0; }
#endif
  bool remote() const { return kind_ != ServiceKind::kLocal; }
  ServiceKind kind() const { return kind_; }
  // The path to give the calls: under the folder locally, relative to the
  // data root remotely.
  std::string Path(const std::string& name) const { return remote() ? name : root_.File(name); }
  // The file on this machine that `Path(name)` names.
  std::string RealPath(const std::string& name) const { return root_.File(name); }

 private:
  ServiceKind kind_;
  TempDir root_, scratch_;
#ifdef VELK_SERVER_PATH
  std::unique_ptr<ServerProcess> server_;
#endif
  int service_ = 0;
};

// Offsets in the first bytes of which two runs of one sequence may differ:
// the keyed header's creation stamp (u32).
constexpr size_t kCreationStampOffset = 232;

// Where two files differ, apart from the creation stamp: "" when they are
// equal, else their sizes or the first differing offsets.
inline std::string FileDifference(const std::string& a, const std::string& b) {
  std::vector<uint8_t> first = ReadFileBytes(a, 0, size_t(1) << 24);
  std::vector<uint8_t> second = ReadFileBytes(b, 0, size_t(1) << 24);
  if (first.size() != second.size()) {
    return "sizes " + std::to_string(first.size()) + " and " + std::to_string(second.size());
  }
  if (first.size() < kCreationStampOffset + 4) return "files too short for a keyed header";
  std::fill_n(first.begin() + kCreationStampOffset, 4, 0);
  std::fill_n(second.begin() + kCreationStampOffset, 4, 0);
  std::string differing;
  int shown = 0;
  for (size_t i = 0; i < first.size() && shown < 20; ++i) {
    if (first[i] != second[i]) {
      differing += " " + std::to_string(i);
      ++shown;
    }
  }
  return differing.empty() ? "" : "bytes differ at" + differing;
}

}  // namespace velk::testing
