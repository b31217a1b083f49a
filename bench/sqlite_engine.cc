// SQLite: a WITHOUT ROWID table keyed by the primary key and an index on the
// alternate key bytes of the data. Autocommit, one statement per operation,
// no journal and no sync.
#include <sqlite3.h>

#include "engines.h"
#include "workload.h"

namespace velk::bench {
namespace {

// Runs the benchmark's record operations against one SQLite database file through six statements
// that are prepared once in Open and reused. Each operation binds its arguments, steps its
// statement and resets it, so the statement is ready again and, under autocommit, its transaction
// ends there. Single-record writes share one path that also checks the affected row count, while
// scans and alternate lookups share a loop that feeds rows to a visitor. Open must succeed before
// any operation, and Close finalizes the statements before it closes the connection they belong
// to.
constexpr const char* kFileName = "/records.sqlite";
constexpr int kBusyMilliseconds = 60000;

// Owns one prepared statement and finalizes it on destruction. Copying is disabled because two
// owners would finalize the same handle twice.
class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { Reset(); }
  void Reset() {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
  // Hands SQLite the slot to write a new handle into. The slot must be empty, since an old handle
  // would be overwritten without being finalized.
  sqlite3_stmt** out() { return &stmt_; }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

class SqliteEngine final : public Engine {
 public:
  explicit SqliteEngine(const SqliteSettings& settings) : settings_(settings) {}
  ~SqliteEngine() override { Close(); }

  bool Open(const std::string& directory, bool create) override {
    const std::string path = directory + kFileName;
    // NOMUTEX drops SQLite's per-connection locking, so one engine object must not be used by two
    // threads at once.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) return Failed("open");
    sqlite3_busy_timeout(db_, kBusyMilliseconds);
    std::string setup = "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA locking_mode=";
    setup += settings_.exclusive ? "EXCLUSIVE;" : "NORMAL;";
    if (create) {
      setup +=
          "CREATE TABLE records(k BLOB PRIMARY KEY NOT NULL, d BLOB NOT NULL) WITHOUT ROWID;"
          "CREATE INDEX records_alt ON records(substr(d, 1, 8));";
    }
    if (!Exec(setup.c_str())) return false;
    // The && chain stops at the first statement that fails to prepare. These statements name the
    // table, so they can only be prepared after the setup SQL has run. The alternate lookup
    // repeats the index's expression substr(d, 1, 8) exactly, which SQLite needs in order to use
    // that index.
    return Prepare("INSERT INTO records(k, d) VALUES(?1, ?2)", &insert_) &&
           Prepare("SELECT d FROM records WHERE k = ?1", &get_) &&
           Prepare("SELECT d FROM records ORDER BY k", &scan_) &&
           Prepare("SELECT d FROM records WHERE substr(d, 1, 8) = ?1", &alt_) &&
           Prepare("UPDATE records SET d = ?2 WHERE k = ?1", &update_) &&
           Prepare("DELETE FROM records WHERE k = ?1", &remove_);
  }

  bool Insert(std::string_view key, std::string_view data) override {
    return Change(insert_.get(), key, &data, "insert");
  }

  // On kYes, *data points into buffer_ and stays valid until the next successful Get or the
  // engine's destruction. On kNo and kError it is left untouched.
  Found Get(std::string_view key, std::string_view* data) override {
    sqlite3_stmt* s = get_.get();
    sqlite3_bind_blob(s, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    const int rc = Step(s);
    Found found = Found::kNo;
    if (rc == SQLITE_ROW) {
      // The column's bytes live until the statement is reset, so keep a copy.
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(s, 0));
      buffer_.assign(bytes, static_cast<size_t>(sqlite3_column_bytes(s, 0)));
      *data = buffer_;
      found = Found::kYes;
    } else if (rc != SQLITE_DONE) {
      Failed("select");
      found = Found::kError;
    }
    sqlite3_reset(s);
    return found;
  }

  bool Scan(RecordVisitor& visitor) override { return Walk(scan_.get(), visitor, "scan"); }

  // The bytes of alt are bound without a copy, so they must stay alive until the walk ends.
  // Several records may match, and no match still returns true.
  bool AltLookup(std::string_view alt, RecordVisitor& visitor) override {
    sqlite3_bind_blob(alt_.get(), 1, alt.data(), static_cast<int>(alt.size()), SQLITE_STATIC);
    return Walk(alt_.get(), visitor, "alternate lookup");
  }

  bool Update(std::string_view key, std::string_view data) override {
    return Change(update_.get(), key, &data, "update");
  }

  bool Remove(std::string_view key) override { return Change(remove_.get(), key, nullptr, "delete"); }

  void Close() override {
    // sqlite3_close refuses to close a connection that still has unfinalized statements, so they
    // go first. Cleared pointers make a second Close, such as the destructor's, harmless.
    for (Statement* s : {&insert_, &get_, &scan_, &alt_, &update_, &remove_}) s->Reset();
    if (db_ != nullptr) sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  bool Failed(const char* what) {
    return Fail(std::string("SQLite ") + what + ": " + (db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory"));
  }

  bool Exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    // The message is copied before its SQLite-allocated buffer is freed.
    std::string text = message != nullptr ? message : "error";
    sqlite3_free(message);
    return Fail("SQLite setup: " + text);
  }

  bool Prepare(const char* sql, Statement* statement) {
    return sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, statement->out(), nullptr) == SQLITE_OK ||
           Failed("prepare");
  }

  // Other processes may hold the file in the shared configuration; the busy
  // timeout waits for them, and a busy answer that bypasses it is retried.
  int Step(sqlite3_stmt* s) {
    for (;;) {
      const int rc = sqlite3_step(s);
      if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) return rc;
      sqlite3_reset(s);
    }
  }

  // Parameter 1 is the key in all three write statements and parameter 2 the data; a null data
  // leaves the latter unbound, as for the delete.
  bool Change(sqlite3_stmt* s, std::string_view key, const std::string_view* data, const char* what) {
    sqlite3_bind_blob(s, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    if (data != nullptr) sqlite3_bind_blob(s, 2, data->data(), static_cast<int>(data->size()), SQLITE_STATIC);
    const int rc = Step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) return Failed(what);
    // An update or delete whose key matches nothing still finishes with SQLITE_DONE, so only a
    // change count of 0 reveals the missing record.
    if (sqlite3_changes(db_) != 1) return Fail(std::string("SQLite ") + what + ": no such record");
    return true;
  }

  // Passes column 0 of each row to the visitor without copying; the view is valid only during that
  // Visit call. A visitor that returns false ends the walk early, which still counts as success.
  bool Walk(sqlite3_stmt* s, RecordVisitor& visitor, const char* what) {
    for (;;) {
      const int rc = sqlite3_step(s);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) {
        sqlite3_reset(s);
        return Failed(what);
      }
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(s, 0));
      if (!visitor.Visit({bytes, static_cast<size_t>(sqlite3_column_bytes(s, 0))})) break;
    }
    // After an early stop the statement is still active, and the reset ends its read.
    sqlite3_reset(s);
    return true;
  }

  SqliteSettings settings_;
  sqlite3* db_ = nullptr;
  Statement insert_, get_, scan_, alt_, update_, remove_;
  std::string buffer_;
};

}  // namespace

std::unique_ptr<Engine> MakeSqliteEngine(const SqliteSettings& settings) {
  return std::make_unique<SqliteEngine>(settings);
}

std::string SqliteDescription(const SqliteSettings& settings) {
  return std::string("SQLite ") + sqlite3_libversion() +
         ": WITHOUT ROWID table (k BLOB PRIMARY KEY, d BLOB) plus an index on substr(d,1,8); "
         "journal_mode=OFF, synchronous=OFF, locking_mode=" +
         (settings.exclusive ? "EXCLUSIVE" : "NORMAL") +
         ", default page cache, autocommit (one statement per operation), prepared statements";
}

}  // namespace velk::bench
