// The benchmark's records and the orders in which the workloads visit them.
// Everything is computed from the record number and a seed, so that a child
// process can rebuild any record or order without sharing memory with the
// parent, and the harness adds almost nothing to an engine's resident size.
#ifndef VELK_BENCH_WORKLOAD_H
#define VELK_BENCH_WORKLOAD_H

#include <cstdint>
#include <string_view>
#include <vector>

namespace velk::bench {

constexpr int kKeyLength = 10;   // ASCII, zero-padded record number
constexpr int kDataLength = 100;
constexpr int kAltLength = 8;    // data bytes 1..8: the alternate key
constexpr int kRecordsPerAlt = 10;

// Data layout: bytes 0..7 the alternate key (8 digits), byte 8 the version
// letter ('a' + version), bytes 9..18 the primary key, bytes 19..99 a filler
// repeating bytes 8..18, so that any two versions of a record differ.
constexpr int kVersionOffset = 8;
constexpr int kKeyCopyOffset = 9;
constexpr int kFillerOffset = kKeyCopyOffset + kKeyLength;
constexpr int kVersions = 26;

uint64_t Mix64(uint64_t x);

// A pseudo-random permutation of [0, n): a four-round Feistel network over
// the smallest even-bit domain that holds n, walked until the value falls
// inside [0, n). Needs no memory, so every order costs the harness nothing.
class Permutation {
 public:
  Permutation(uint64_t n, uint64_t seed);
  uint64_t operator()(uint64_t i) const;
  uint64_t Inverse(uint64_t v) const;

 private:
  uint64_t Round(int r, uint64_t half) const;
  uint64_t n_;
  int halfBits_;
  uint64_t halfMask_;
  uint64_t keys_[4];
};

class Workload {
 public:
  Workload(uint64_t n, uint64_t seed);

  uint64_t n() const { return n_; }
  uint64_t altValues() const { return altValues_; }
  uint64_t AltOf(uint64_t i) const;
  // How many records carry alternate value `alt`; built on first use.
  uint32_t AltCount(uint64_t alt);

  static void MakeKey(uint64_t i, char key[kKeyLength]);
  // A key that no record has, close to record i's: its last digit d becomes
  // the letter 'a' + d, so "0000001234" gives "000000123e", which sorts after
  // "0000001239" and before "0000001240". Misses so spread over the whole key
  // range, each between two keys that exist, as a hit's search does.
  static void MakeMissingKey(uint64_t i, char key[kKeyLength]);
  // Whether probe t of W2m asks for a missing key: half of them, chosen by a
  // hash so that hits and misses do not alternate in a pattern.
  bool MissProbe(uint64_t t) const { return (Mix64(t ^ missSalt_) & 1) != 0; }
  static void MakeAlt(uint64_t alt, char out[kAltLength]);
  void MakeData(uint64_t i, int version, char data[kDataLength]) const;
  // The record number named by a key, or -1 when the bytes are no key.
  static int64_t ParseKey(std::string_view key);
  // True when `data` is exactly some version of record i; stores the version.
  bool CheckData(uint64_t i, std::string_view data, int* version) const;

  // The orders of the workloads: W1 inserts, W2 reads, W4 picks the records
  // whose alternate values it looks up, W5 updates, W6 removes.
  const Permutation& loadOrder() const { return load_; }
  const Permutation& readOrder() const { return read_; }
  const Permutation& altOrder() const { return alt_; }
  const Permutation& updateOrder() const { return update_; }
  const Permutation& removeOrder() const { return remove_; }
  uint64_t lookups() const { return n_ / kRecordsPerAlt > 0 ? n_ / kRecordsPerAlt : 1; }
  uint64_t updates() const { return n_ / 2; }
  uint64_t removes() const { return n_ / 2; }
  bool Updated(uint64_t i) const { return update_.Inverse(i) < updates(); }
  bool Removed(uint64_t i) const { return remove_.Inverse(i) < removes(); }

 private:
  uint64_t n_;
  uint64_t seed_;
  uint64_t altValues_;
  uint64_t missSalt_;
  Permutation load_, read_, alt_, update_, remove_;
  std::vector<uint16_t> altCounts_;
};

}  // namespace velk::bench

#endif  // VELK_BENCH_WORKLOAD_H
