// Berkeley DB: a btree of records and a btree secondary (sorted duplicates)
// kept by DB->associate on the alternate key bytes. No transactions, no sync;
// a private environment for one process, a concurrent-data-store environment
// when other processes share the files.
#include <db.h>

#include <cstring>
#include <sys/stat.h>

#include "engines.h"
#include "workload.h"

namespace velk::bench {
namespace {

constexpr const char* kPrimaryFile = "primary.db";
constexpr const char* kAlternateFile = "alternate.db";

// Called by Berkeley DB for a primary record to derive its secondary key, the first kAltLength
// bytes of the data. The result points into the record, so nothing is allocated or has to be
// freed. A shorter record stays out of the secondary: a scan finds it, an alternate lookup does
// not.
int AlternateKeyOf(DB*, const DBT*, const DBT* data, DBT* result) {
  if (data->size < static_cast<u_int32_t>(kAltLength)) return DB_DONOTINDEX;
  std::memset(result, 0, sizeof *result);
  result->data = data->data;
  result->size = kAltLength;
  return 0;
}

// Wraps bytes for input without copying them, so they must outlive the database call. The
// structure is zeroed because Berkeley DB expects unset fields to be zero.
DBT In(std::string_view bytes) {
  DBT d;
  std::memset(&d, 0, sizeof d);
  d.data = const_cast<char*>(bytes.data());
  d.size = static_cast<u_int32_t>(bytes.size());
  return d;
}

// Makes Berkeley DB copy its result into `buffer` instead of returning a pointer to memory of its
// own. A result larger than `capacity` makes the call return an error.
DBT Out(char* buffer, size_t capacity) {
  DBT d;
  std::memset(&d, 0, sizeof d);
  d.data = buffer;
  d.ulen = static_cast<u_int32_t>(capacity);
  d.flags = DB_DBT_USERMEM;
  return d;
}

std::string_view View(const DBT& d) { return {static_cast<const char*>(d.data), d.size}; }

// Applies each change to the primary only; once the two are associated, Berkeley DB updates the
// secondary itself. Reads copy a record into buffer_ and hand out a view of it, so a view lasts
// only until the next Get, Scan or AltLookup.
class BdbEngine final : public Engine {
 public:
  explicit BdbEngine(const BdbSettings& settings) : settings_(settings) {}
  ~BdbEngine() override { Close(); }

  // Each handle is stored in its member as soon as it is created, so after a failure at any step
  // Close can still give back what exists. Call Close before opening again, or the old handles are
  // overwritten.
  bool Open(const std::string& directory, bool create) override {
    int rc = db_env_create(&env_, 0);
    if (rc != 0) return Failed("env create", rc);
    if (settings_.cacheBytes != 0) {
      // The size is passed as whole GiB plus remaining bytes, in one cache region: 1610612736
      // bytes become 1 and 536870912. It must be set before the environment is opened.
      rc = env_->set_cachesize(env_, static_cast<u_int32_t>(settings_.cacheBytes >> 30),
                               static_cast<u_int32_t>(settings_.cacheBytes & ((1u << 30) - 1)), 1);
      if (rc != 0) return Failed("set cache", rc);
    }
    // DB_CREATE is given even when `create` is false, so a missing environment is set up anyway;
    // only the database files must then exist.
    const u_int32_t envFlags =
        DB_CREATE | DB_INIT_MPOOL | (settings_.shared ? DB_INIT_CDB : DB_PRIVATE);
    rc = env_->open(env_, directory.c_str(), envFlags, 0644);
    if (rc != 0) return Failed("env open", rc);
    const u_int32_t openFlags = create ? DB_CREATE : 0;
    rc = db_create(&primary_, env_, 0);
    if (rc == 0) rc = primary_->open(primary_, nullptr, kPrimaryFile, nullptr, DB_BTREE, openFlags, 0644);
    if (rc != 0) return Failed("open primary", rc);
    rc = db_create(&alternate_, env_, 0);
    // Many records may share an alternate key, so duplicates must be allowed, and this has to be
    // set before the open.
    if (rc == 0) rc = alternate_->set_flags(alternate_, DB_DUP | DB_DUPSORT);
    if (rc == 0) rc = alternate_->open(alternate_, nullptr, kAlternateFile, nullptr, DB_BTREE, openFlags, 0644);
    if (rc != 0) return Failed("open secondary", rc);
    // Must come before the first write, or that record would be missing from the secondary. With
    // flags 0 the records already in the primary are not indexed here; an existing secondary is
    // taken as it stands.
    rc = primary_->associate(primary_, nullptr, alternate_, AlternateKeyOf, 0);
    if (rc != 0) return Failed("associate", rc);
    return true;
  }

  bool Insert(std::string_view key, std::string_view data) override {
    DBT k = In(key), d = In(data);
    // An existing key is left unchanged and reported as a failure.
    const int rc = primary_->put(primary_, nullptr, &k, &d, DB_NOOVERWRITE);
    return rc == 0 || Failed("insert", rc);
  }

  Found Get(std::string_view key, std::string_view* data) override {
    DBT k = In(key), d = Out(buffer_, sizeof buffer_);
    const int rc = primary_->get(primary_, nullptr, &k, &d, 0);
    if (rc == DB_NOTFOUND) return Found::kNo;
    if (rc != 0) {
      Failed("get", rc);
      return Found::kError;
    }
    *data = View(d);
    return Found::kYes;
  }

  bool Scan(RecordVisitor& visitor) override { return Walk(primary_, nullptr, visitor, "scan"); }

  bool AltLookup(std::string_view alt, RecordVisitor& visitor) override {
    return Walk(alternate_, &alt, visitor, "alternate lookup");
  }

  bool Update(std::string_view key, std::string_view data) override {
    DBT k = In(key), d = In(data);
    // Without DB_NOOVERWRITE this replaces the record, or adds it when the key is absent.
    const int rc = primary_->put(primary_, nullptr, &k, &d, 0);
    return rc == 0 || Failed("update", rc);
  }

  bool Remove(std::string_view key) override {
    DBT k = In(key);
    const int rc = primary_->del(primary_, nullptr, &k, 0);
    return rc == 0 || Failed("delete", rc);
  }

  bool Flush() override {
    int rc = primary_->sync(primary_, 0);
    if (rc == 0) rc = alternate_->sync(alternate_, 0);
    return rc == 0 || Failed("sync", rc);
  }

  uint64_t FileBytes(const std::string& directory) override {
    uint64_t total = 0;
    for (const char* name : {kPrimaryFile, kAlternateFile}) {
      struct stat st;
      // A file that cannot be examined counts as 0. Changed pages still in the cache may not show
      // in the sizes until Flush has run.
      if (stat((directory + "/" + name).c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_size);
    }
    return total;
  }

  void Close() override {
    // The secondary goes before its primary, and the environment last, because the databases live
    // inside it. Clearing the pointers afterwards lets the destructor call this again without
    // harm.
    if (alternate_ != nullptr) alternate_->close(alternate_, 0);
    if (primary_ != nullptr) primary_->close(primary_, 0);
    if (env_ != nullptr) env_->close(env_, 0);
    alternate_ = primary_ = nullptr;
    env_ = nullptr;
  }

 private:
  bool Failed(const char* what, int rc) { return Fail(std::string("Berkeley DB ") + what + ": " + db_strerror(rc)); }

  // Walks the whole database, or with `alt` the duplicates of one alternate
  // key; a cursor on the secondary returns the primary records' data.
  bool Walk(DB* db, const std::string_view* alt, RecordVisitor& visitor, const char* what) {
    DBC* cursor = nullptr;
    int rc = db->cursor(db, nullptr, &cursor, 0);
    if (rc != 0) return Failed(what, rc);
    char keyBuffer[64];
    DBT k = Out(keyBuffer, sizeof keyBuffer), d = Out(buffer_, sizeof buffer_);
    if (alt != nullptr) {
      std::memcpy(keyBuffer, alt->data(), alt->size());
      k.size = static_cast<u_int32_t>(alt->size());
    }
    // DB_SET stops at the first duplicate of the key, and DB_NEXT_DUP reports DB_NOTFOUND once the
    // key's duplicates are used up. Three duplicates thus take four reads and give three visits.
    rc = cursor->get(cursor, &k, &d, alt != nullptr ? DB_SET : DB_FIRST);
    while (rc == 0 && visitor.Visit(View(d))) rc = cursor->get(cursor, &k, &d, alt != nullptr ? DB_NEXT_DUP : DB_NEXT);
    cursor->close(cursor);
    // A visitor that stops early leaves rc at 0, and running out of records gives DB_NOTFOUND;
    // both count as success, as does an alternate key that matches nothing.
    return rc == 0 || rc == DB_NOTFOUND || Failed(what, rc);
  }

  BdbSettings settings_;
  DB_ENV* env_ = nullptr;
  DB* primary_ = nullptr;
  DB* alternate_ = nullptr;
  char buffer_[4096];
};

}  // namespace

std::unique_ptr<Engine> MakeBdbEngine(const BdbSettings& settings) {
  return std::make_unique<BdbEngine>(settings);
}

std::string BdbDescription(const BdbSettings& settings) {
  std::string cache = "default cache";
  DB_ENV* env = nullptr;
  if (settings.cacheBytes != 0) {
    cache = std::to_string(settings.cacheBytes >> 20) + " MiB cache";
  } else if (db_env_create(&env, 0) == 0) {
    u_int32_t gbytes = 0, bytes = 0;
    int count = 0;
    // The two parts are joined again before scaling: 0 GiB and 262144 bytes print as 256 KiB.
    if (env->get_cachesize(env, &gbytes, &bytes, &count) == 0)
      cache = "default cache (" + std::to_string((uint64_t{gbytes} << 30 | bytes) >> 10) + " KiB)";
    env->close(env, 0);
  }
  return "Berkeley DB " + std::to_string(DB_VERSION_MAJOR) + "." + std::to_string(DB_VERSION_MINOR) + "." +
         std::to_string(DB_VERSION_PATCH) + ": btree primary plus btree secondary (DB_DUP|DB_DUPSORT) through DB->associate; " +
         cache + "; " +
         (settings.shared ? "DB_INIT_CDB|DB_INIT_MPOOL environment shared by the processes"
                          : "DB_PRIVATE|DB_INIT_MPOOL environment") +
         "; no transactions, no sync per operation";
}

}  // namespace velk::bench
