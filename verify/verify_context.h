// What every part of one verification run shares: the header's facts, the
// reader, the problem log and the block claims.
#pragma once

#include <cstddef>

#include "verify/verify_block_claims.h"
#include "verify/verify_header.h"
#include "verify/verify_problems.h"
#include "verify/verify_reader.h"

namespace velk::keyed::verify {

struct Context {
  explicit Context(size_t problemLimit) : log(problemLimit) {}

  FileFacts facts;
  FileReader reader;
  ProblemLog log;
  BlockClaims claims;
};

}  // namespace velk::keyed::verify
