// The library and service option calls.
#include "core/call_frame.h"
#include "core/remote_calls.h"
#include "store/library_settings.h"
#include "store/open_files.h"
#include "velk.h"

namespace velk {
namespace {

// The table entry that decides how an option's value is checked and handed back: a flag is reduced
// to set or clear, a count keeps its number and has an upper limit.
struct OptionRange {
  bool isCount;
  int highest;  // counts only; the lowest is 0
};

// Indexed by option number, so the order of the entries matters. Options 4 and 5 are the counts,
// with limits 20 and 2000; an entry left out at the end would become a flag.
constexpr OptionRange kLibraryOptions[store::kLibraryOptionCount] = {
    {false, 1}, {false, 1}, {false, 1}, {false, 1}, {true, 20}, {true, 2000}, {false, 1},
    {false, 1}, {false, 1},
};

bool IsLibraryOption(int option) { return option >= 0 && option < store::kLibraryOptionCount; }

}  // namespace
}  // namespace velk

extern "C" VELK_API int VelkGetLibOption(int service, int option, int* value) {
  using namespace velk;
  // Tested before the frame is entered, because the body stores through the pointer at once.
  if (value == nullptr) return kInvalidArgument;
  return ServiceCall(service, [&](ServiceRecord& call) {
    // The variable is 0 when the call fails, on a remote service as well.
    *value = 0;
    if (call.isRemote) return RemoteGetLibOption(call, option, value);
    if (!IsLibraryOption(option)) RaiseError(kErrInvalidParameter);
    // A set flag is stored as 1 but handed back as -1; a count comes back as stored.
    const int stored = store::LibraryOption(option);
    *value = kLibraryOptions[option].isCount ? stored : (stored != 0 ? -1 : 0);
    return 1;
  });
}

extern "C" VELK_API int VelkSetLibOption(int service, int option, int value) {
  using namespace velk;
  return ServiceCall(service, [&](ServiceRecord& call) {
    if (call.isRemote) return RemoteSetLibOption(call, option, value);
    if (!IsLibraryOption(option)) RaiseError(kErrInvalidParameter);
    const OptionRange& range = kLibraryOptions[option];
    // Only counts can be out of range: option 4 takes 0 to 20 and refuses 21, while a flag accepts
    // any number.
    if (range.isCount && (value < 0 || value > range.highest)) RaiseError(kErrRange);
    // A flag given as 5 is stored as 1, and VelkGetLibOption then reports -1.
    const int stored = range.isCount ? value : (value != 0 ? 1 : 0);
    if (option == store::kOptionNoSharing) {
      // The open-file list is checked and the option set as one step with
      // respect to opens on other threads.
      HoldHandleTable(call);
      if (store::AnyFileOpen()) RaiseError(kErrFileState);
      store::Settings().options[option].store(stored);
      ReleaseHandleTable(call);
      return 1;
    }
    store::Settings().options[option].store(stored);
    return 1;
  });
}

extern "C" VELK_API int VelkGetServiceOption(int service, int option, int* value) {
  using namespace velk;
  if (value == nullptr) return kInvalidArgument;
  return ServiceCall(service, [&](ServiceRecord& call) {
    if (call.isRemote) return RemoteGetServiceOption(call, option, value);
    // Option 0 is the only local one. Nothing has been stored yet, so a refused option leaves the
    // caller's variable as it was, unlike in VelkGetLibOption.
    if (option != 0) RaiseError(kErrInvalidParameter);
    *value = (call.serviceFlags & kServiceOptionKeyInData) != 0 ? -1 : 0;
    return 1;
  });
}

extern "C" VELK_API int VelkSetServiceOption(int service, int option, int value) {
  using namespace velk;
  return ServiceCall(service, [&](ServiceRecord& call) {
    if (call.isRemote) return RemoteSetServiceOption(call, option, value);
    if (option != 0) RaiseError(kErrInvalidParameter);
    if (value != 0) {
      call.serviceFlags |= kServiceOptionKeyInData;
    } else {
      // The complement is computed as an int, so the cast brings the mask back to 16 bits; the
      // other service flags keep their state.
      call.serviceFlags &= static_cast<uint16_t>(~kServiceOptionKeyInData);
    }
    return 1;
  });
}
