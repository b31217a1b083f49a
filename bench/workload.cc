/*
 * Derives keys, record contents and visiting orders from a record number and a seed, and checks
 * keys and contents that are read back. Mix64 is the one source of scatter, both for the
 * permutations and for the alternate values. MakeData and CheckData build a record's head from the
 * same pieces, so a change to the layout must reach both. Only the alternate-value counts are
 * filled in after construction.
 */
#include "workload.h"

#include <cstring>

namespace velk::bench {

uint64_t Mix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

Permutation::Permutation(uint64_t n, uint64_t seed) : n_(n) {
  // Starting at 2 gives each half at least one bit, and an odd width is rounded up: n = 100 needs
  // 7 bits, so the halves get 4 each and the domain is 256. The test of bits comes first because a
  // shift by 64 is undefined.
  int bits = 2;
  while (bits < 64 && (uint64_t{1} << bits) < n) ++bits;
  halfBits_ = (bits + 1) / 2;
  halfMask_ = (uint64_t{1} << halfBits_) - 1;
  for (int r = 0; r < 4; ++r) keys_[r] = Mix64(seed * 4 + static_cast<uint64_t>(r));
}

uint64_t Permutation::Round(int r, uint64_t half) const { return Mix64(half ^ keys_[r]) & halfMask_; }

uint64_t Permutation::operator()(uint64_t i) const {
  uint64_t v = i;
  // Requires i < n. The rounds map the domain one to one, so a walk that starts inside [0, n) must
  // come back into it, and no two inputs share a result.
  do {
    uint64_t left = v >> halfBits_, right = v & halfMask_;
    for (int r = 0; r < 4; ++r) {
      const uint64_t next = left ^ Round(r, right);
      left = right;
      right = next;
    }
    v = (left << halfBits_) | right;
  } while (v >= n_);
  return v;
}

uint64_t Permutation::Inverse(uint64_t v) const {
  uint64_t i = v;
  do {
    uint64_t left = i >> halfBits_, right = i & halfMask_;
    for (int r = 3; r >= 0; --r) {
      // A forward round moves the old right half to the left unchanged, so the round value can be
      // computed again from it and cancelled by XOR. The keys therefore run from 3 down to 0.
      const uint64_t previous = right ^ Round(r, left);
      right = left;
      left = previous;
    }
    i = (left << halfBits_) | right;
  } while (i >= n_);
  return i;
}

// Each order and the miss salt get their own seed offset, so they differ from one another. At
// least one alternate value is kept, since AltOf divides by the count.
Workload::Workload(uint64_t n, uint64_t seed)
    : n_(n),
      seed_(seed),
      altValues_(n / kRecordsPerAlt > 0 ? n / kRecordsPerAlt : 1),
      missSalt_(Mix64(seed + 6)),
      load_(n, seed + 1),
      read_(n, seed + 2),
      alt_(n, seed + 3),
      update_(n, seed + 4),
      remove_(n, seed + 5) {}

uint64_t Workload::AltOf(uint64_t i) const { return Mix64(i ^ Mix64(seed_)) % altValues_; }

uint32_t Workload::AltCount(uint64_t alt) {
  if (altCounts_.empty()) {
    altCounts_.assign(altValues_, 0);
    // Hashing spreads records unevenly over the values, so the counts have to be tallied.
    for (uint64_t i = 0; i < n_; ++i) ++altCounts_[AltOf(i)];
  }
  return altCounts_[alt];
}

namespace {
// Fills from the right and writes no terminator. Digits beyond the width are lost: 123 at width 2
// gives "23".
void Digits(uint64_t value, char* out, int width) {
  for (int p = width - 1; p >= 0; --p) {
    out[p] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}
}  // namespace

void Workload::MakeKey(uint64_t i, char key[kKeyLength]) { Digits(i, key, kKeyLength); }
void Workload::MakeMissingKey(uint64_t i, char key[kKeyLength]) {
  MakeKey(i, key);
  key[kKeyLength - 1] = static_cast<char>('a' + (key[kKeyLength - 1] - '0'));
}

void Workload::MakeAlt(uint64_t alt, char out[kAltLength]) { Digits(alt, out, kAltLength); }

void Workload::MakeData(uint64_t i, int version, char data[kDataLength]) const {
  MakeAlt(AltOf(i), data);
  data[kVersionOffset] = static_cast<char>('a' + version % kVersions);
  MakeKey(i, data + kKeyCopyOffset);
  constexpr int kUnit = kFillerOffset - kVersionOffset;
  // The unit is 11 bytes, so the 81 filler bytes take seven full copies and a last one of 4. The
  // head must be complete before this loop copies from it.
  for (int p = kFillerOffset; p < kDataLength; p += kUnit) {
    const int count = kDataLength - p < kUnit ? kDataLength - p : kUnit;
    std::memcpy(data + p, data + kVersionOffset, static_cast<size_t>(count));
  }
}

int64_t Workload::ParseKey(std::string_view key) {
  // Ten digits at most give 9,999,999,999, so the sum below cannot overflow.
  if (key.size() != kKeyLength) return -1;
  int64_t value = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool Workload::CheckData(uint64_t i, std::string_view data, int* version) const {
  if (data.size() != kDataLength) return false;
  const int v = data[kVersionOffset] - 'a';
  if (v < 0 || v >= kVersions) return false;
  // The data is its first kFillerOffset bytes followed by bytes
  // kVersionOffset.. repeated: checking the head against the expected one and
  // the rest against itself shifted by one period compares every byte, without
  // building the whole record (the check runs once per record read).
  char head[kFillerOffset];
  MakeAlt(AltOf(i), head);
  // Taking the letter from the record itself lets one comparison accept any valid version.
  head[kVersionOffset] = data[kVersionOffset];
  MakeKey(i, head + kKeyCopyOffset);
  if (std::memcmp(head, data.data(), kFillerOffset) != 0) return false;
  constexpr int kPeriod = kFillerOffset - kVersionOffset;
  if (std::memcmp(data.data() + kFillerOffset, data.data() + kFillerOffset - kPeriod, kDataLength - kFillerOffset) != 0)
    return false;
  if (version != nullptr) *version = v;
  return true;
}

}  // namespace velk::bench
