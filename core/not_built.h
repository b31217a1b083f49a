// The body of an exported call whose work is not built yet: it raises error
// 98 ("Feature not yet implemented"), so the call returns -99 after its
// argument checks and lookup, never a fake success.
#pragma once

#include "core/error.h"

namespace velk {

struct ServiceRecord;

[[noreturn]] inline int NotBuilt(ServiceRecord&) { RaiseError(kErrNotImplemented); }

}  // namespace velk
