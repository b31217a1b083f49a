// The final accounting of records: every live record is named by exactly one
// key 0 entry and, when its value of an alternate key is not empty, by one
// entry of that key; every continuation piece lies on exactly one record's
// chain; and the entry counts of the keys agree with RecordCount.
#pragma once

#include <vector>

#include "verify/verify_context.h"
#include "verify/verify_key_entries.h"
#include "verify/verify_key_rebuild.h"
#include "verify/verify_key_trees.h"
#include "verify/verify_records.h"

namespace velk::keyed::verify {

// `walks` holds one result per key of the file.
void CheckRecordAccounting(Context& context, RecordBook& records,
                           const std::vector<TreeWalk>& walks, const KeyEntryChecker& entries,
                           const KeyRebuilder& rebuilder);

}  // namespace velk::keyed::verify
