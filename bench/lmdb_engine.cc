// LMDB: a named sub-database for the records and a named MDB_DUPSORT
// sub-database from alternate key to primary key. Writable map, no sync; one
// write transaction per write, one (reused) read transaction per read.
#include <lmdb.h>

#include <cstring>

#include "engines.h"
#include "workload.h"

namespace velk::bench {
namespace {

constexpr unsigned kEnvFlags = MDB_WRITEMAP | MDB_NOSYNC | MDB_NOMETASYNC;

MDB_val Val(std::string_view bytes) { return MDB_val{bytes.size(), const_cast<char*>(bytes.data())}; }
std::string_view View(const MDB_val& v) { return {static_cast<const char*>(v.mv_data), v.mv_size}; }

class LmdbEngine final : public Engine {
 public:
  explicit LmdbEngine(const LmdbSettings& settings) : settings_(settings) {}
  ~LmdbEngine() override { Close(); }

  bool Open(const std::string& directory, bool create) override {
    int rc = mdb_env_create(&env_);
    if (rc != 0) return Failed("env create", rc);
    // The limit must be set before mdb_env_open, and 2 covers the two named sub-databases below;
    // with less the second mdb_dbi_open would fail.
    mdb_env_set_maxdbs(env_, 2);
    rc = mdb_env_set_mapsize(env_, settings_.mapBytes);
    if (rc != 0) return Failed("set mapsize", rc);
    rc = mdb_env_open(env_, directory.c_str(), kEnvFlags, 0644);
    if (rc != 0) return Failed("env open", rc);
    MDB_txn* txn = nullptr;
    // Named sub-databases are opened inside a transaction, and their handles serve later
    // transactions only once it commits. Without the create flag a sub-database that does not
    // exist makes the open fail.
    rc = mdb_txn_begin(env_, nullptr, 0, &txn);
    if (rc != 0) return Failed("txn begin", rc);
    const unsigned createFlag = create ? MDB_CREATE : 0;
    rc = mdb_dbi_open(txn, "primary", createFlag, &primary_);
    if (rc == 0) rc = mdb_dbi_open(txn, "alternate", createFlag | MDB_DUPSORT, &alternate_);
    if (rc != 0) {
      mdb_txn_abort(txn);
      return Failed("dbi open", rc);
    }
    rc = mdb_txn_commit(txn);
    if (rc != 0) return Failed("commit", rc);
    // The reader is begun once and reset at once, so it stays allocated for reuse but holds no
    // snapshot between calls; BeginRead renews it.
    rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &reader_);
    if (rc != 0) return Failed("read txn", rc);
    mdb_txn_reset(reader_);
    return true;
  }

  bool Insert(std::string_view key, std::string_view data) override {
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(env_, nullptr, 0, &txn);
    if (rc != 0) return Failed("txn begin", rc);
    MDB_val k = Val(key), d = Val(data), alt = Val(data.substr(0, kAltLength));
    // MDB_NOOVERWRITE turns a duplicate key into an error, so the alternate entry is added only
    // after the record went in, and Finish undoes both together.
    rc = mdb_put(txn, primary_, &k, &d, MDB_NOOVERWRITE);
    if (rc == 0) rc = mdb_put(txn, alternate_, &alt, &k, 0);
    return Finish(txn, rc, "insert");
  }

  Found Get(std::string_view key, std::string_view* data) override {
    if (!BeginRead()) return Found::kError;
    MDB_val k = Val(key), d;
    const int rc = mdb_get(reader_, primary_, &k, &d);
    if (rc == 0) {
      // The value lies in the map and may change once the reader is reset, so it is copied before
      // that.
      buffer_.assign(static_cast<const char*>(d.mv_data), d.mv_size);
      *data = buffer_;
    }
    mdb_txn_reset(reader_);
    if (rc == MDB_NOTFOUND) return Found::kNo;
    if (rc != 0) {
      Failed("get", rc);
      return Found::kError;
    }
    return Found::kYes;
  }

  bool Scan(RecordVisitor& visitor) override {
    if (!BeginRead()) return false;
    MDB_cursor* cursor = nullptr;
    int rc = mdb_cursor_open(reader_, primary_, &cursor);
    MDB_val k, d;
    // An empty database ends here with MDB_NOTFOUND, the same code that the last MDB_NEXT gives;
    // both count as success below. A visitor that returns false leaves rc at 0, which is success
    // too.
    if (rc == 0) rc = mdb_cursor_get(cursor, &k, &d, MDB_FIRST);
    while (rc == 0 && visitor.Visit(View(d))) rc = mdb_cursor_get(cursor, &k, &d, MDB_NEXT);
    if (cursor != nullptr) mdb_cursor_close(cursor);
    mdb_txn_reset(reader_);
    return rc == 0 || rc == MDB_NOTFOUND || Failed("scan", rc);
  }

  bool AltLookup(std::string_view alt, RecordVisitor& visitor) override {
    if (!BeginRead()) return false;
    MDB_cursor* cursor = nullptr;
    int rc = mdb_cursor_open(reader_, alternate_, &cursor);
    MDB_val a = Val(alt), k, d;
    // MDB_SET lands on the first duplicate of the alternate key, and MDB_NEXT_DUP stays within
    // that key. Each duplicate is a primary key that mdb_get resolves in the same snapshot. An
    // alternate key without entries gives MDB_NOTFOUND: a lookup with no visits, not an error.
    if (rc == 0) rc = mdb_cursor_get(cursor, &a, &k, MDB_SET);
    while (rc == 0) {
      rc = mdb_get(reader_, primary_, &k, &d);
      if (rc != 0 || !visitor.Visit(View(d))) break;
      rc = mdb_cursor_get(cursor, &a, &k, MDB_NEXT_DUP);
    }
    if (cursor != nullptr) mdb_cursor_close(cursor);
    mdb_txn_reset(reader_);
    return rc == 0 || rc == MDB_NOTFOUND || Failed("alternate lookup", rc);
  }

  bool Update(std::string_view key, std::string_view data) override {
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(env_, nullptr, 0, &txn);
    if (rc != 0) return Failed("txn begin", rc);
    MDB_val k = Val(key), old, d = Val(data);
    // A missing key leaves rc at MDB_NOTFOUND, so all the writes are skipped and Finish reports a
    // failure.
    rc = mdb_get(txn, primary_, &k, &old);
    if (rc == 0 && std::memcmp(old.mv_data, data.data(), kAltLength) != 0) {
      // The alternate key changes: move its entry. The old bytes are copied
      // first because the writes below may move the page they lie in.
      char alt[kAltLength];
      std::memcpy(alt, old.mv_data, kAltLength);
      MDB_val oldAlt{kAltLength, alt}, newAlt = Val(data.substr(0, kAltLength));
      // Several records may share an alternate key, so the delete names the primary key too and
      // takes out just that pair.
      rc = mdb_del(txn, alternate_, &oldAlt, &k);
      if (rc == 0) rc = mdb_put(txn, alternate_, &newAlt, &k, 0);
    }
    if (rc == 0) rc = mdb_put(txn, primary_, &k, &d, 0);
    return Finish(txn, rc, "update");
  }

  bool Remove(std::string_view key) override {
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(env_, nullptr, 0, &txn);
    if (rc != 0) return Failed("txn begin", rc);
    MDB_val k = Val(key), old;
    rc = mdb_get(txn, primary_, &k, &old);
    if (rc == 0) {
      char alt[kAltLength];
      // The alternate key is known only from the stored record, so it is saved before the delete
      // can reuse the page.
      std::memcpy(alt, old.mv_data, kAltLength);
      MDB_val a{kAltLength, alt};
      rc = mdb_del(txn, primary_, &k, nullptr);
      if (rc == 0) rc = mdb_del(txn, alternate_, &a, &k);
    }
    return Finish(txn, rc, "delete");
  }

  // The map is as large as the settings ask and the file is grown to it, so
  // the size that counts is the part of the map in use.
  uint64_t FileBytes(const std::string&) override {
    MDB_envinfo info;
    MDB_stat stat;
    if (mdb_env_info(env_, &info) != 0 || mdb_env_stat(env_, &stat) != 0) return 0;
    // Page numbers start at 0, hence the + 1: a last page of 99 with pages of 4096 bytes gives 100
    // * 4096 = 409600.
    return (static_cast<uint64_t>(info.me_last_pgno) + 1) * stat.ms_psize;
  }

  void Close() override {
    // The reader must end before the environment closes. Both pointers are cleared, so the
    // destructor can call Close again after an explicit one.
    if (reader_ != nullptr) mdb_txn_abort(reader_);
    reader_ = nullptr;
    if (env_ != nullptr) mdb_env_close(env_);
    env_ = nullptr;
  }

 private:
  bool Failed(const char* what, int rc) { return Fail(std::string("LMDB ") + what + ": " + mdb_strerror(rc)); }

  bool BeginRead() {
    const int rc = mdb_txn_renew(reader_);
    return rc == 0 || Failed("txn renew", rc);
  }

  // Ends the transaction of each write method: an earlier error aborts it and drops all its
  // changes. After mdb_txn_commit the handle is gone even when the commit fails, so no abort
  // follows it.
  bool Finish(MDB_txn* txn, int rc, const char* what) {
    if (rc != 0) {
      mdb_txn_abort(txn);
      return Failed(what, rc);
    }
    rc = mdb_txn_commit(txn);
    return rc == 0 || Failed("commit", rc);
  }

  LmdbSettings settings_;
  MDB_env* env_ = nullptr;
  MDB_txn* reader_ = nullptr;
  MDB_dbi primary_ = 0, alternate_ = 0;
  std::string buffer_;
};

}  // namespace

std::unique_ptr<Engine> MakeLmdbEngine(const LmdbSettings& settings) {
  return std::make_unique<LmdbEngine>(settings);
}

std::string LmdbDescription(const LmdbSettings& settings) {
  return "LMDB " + std::to_string(MDB_VERSION_MAJOR) + "." + std::to_string(MDB_VERSION_MINOR) + "." +
         std::to_string(MDB_VERSION_PATCH) +
         ": named sub-databases \"primary\" and \"alternate\" (MDB_DUPSORT, alternate key -> primary key); "
         "MDB_WRITEMAP|MDB_NOSYNC|MDB_NOMETASYNC, map size " +
         std::to_string(settings.mapBytes >> 20) +
         " MiB; one write transaction per write, a reset/renewed read transaction per read; "
         "file size = pages in use";
}

}  // namespace velk::bench
