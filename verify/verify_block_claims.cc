/*
 * Keeps one owner per block, the first to claim it, and words that owner for problem lines.
 */
#include "verify/verify_block_claims.h"

namespace velk::keyed::verify {

const BlockClaim* BlockClaims::Claim(uint32_t block, BlockUse use, int key) {
  // try_emplace leaves an existing entry untouched, so a second claim gets the first one back,
  // even when both have the same use.
  const auto [it, inserted] = claims_.try_emplace(block, BlockClaim{use, key});
  return inserted ? nullptr : &it->second;
}

const BlockClaim* BlockClaims::Find(uint32_t block) const {
  const auto it = claims_.find(block);
  return it == claims_.end() ? nullptr : &it->second;
}

std::string DescribeClaim(const BlockClaim& claim) {
  switch (claim.use) {
    case BlockUse::kKey: return "a key block of key " + std::to_string(claim.key);
    case BlockUse::kFree: return "a free block";
    case BlockUse::kDirectory: return "a directory block";
    case BlockUse::kSpaceMap: return "a space-map block";
    case BlockUse::kRecord: return "a record block";
  }
  return "a block";
}

}  // namespace velk::keyed::verify
