// Which structure of the file each block belongs to, as the walks find them.
// A block claimed twice (a key block that is also on the free chain, a child
// pointer into another tree) is a fault of the file; the claims also let the
// space maps be compared with what the walks found.
#pragma once

#include <cstdint>
#include <string>
#include <map>

namespace velk::keyed::verify {

enum class BlockUse : uint8_t { kKey, kFree, kDirectory, kSpaceMap, kRecord };

struct BlockClaim {
  BlockUse use = BlockUse::kFree;
  int key = -1;  // for key blocks
};

class BlockClaims {
 public:
  // Claims `block` for `use`. Returns null when the block was unclaimed, or
  // the earlier claim, which stays in force.
  const BlockClaim* Claim(uint32_t block, BlockUse use, int key = -1);
  const BlockClaim* Find(uint32_t block) const;
  const std::map<uint32_t, BlockClaim>& all() const { return claims_; }

 private:
  std::map<uint32_t, BlockClaim> claims_;
};

// "a key block of key 2", "a free block", ... for problem lines.
std::string DescribeClaim(const BlockClaim& claim);

}  // namespace velk::keyed::verify
