// What every part of one verification run shares: the header's facts, the
// reader, the problem log and the block claims.
#pragma once

#include <cstddef>

#include "keyed/verify_block_claims.h"
#include "keyed/verify_header.h"
#include "keyed/verify_problems.h"
#include "keyed/verify_reader.h"

namespace velk::keyed::verify {

struct Context {
  explicit Context(size_t problemLimit) : log(problemLimit) {}

  FileFacts facts;
  FileReader reader;
  ProblemLog log;
  BlockClaims claims;
};

}  // namespace velk::keyed::verify
