// VelkLibInit and VelkLibShutDown: the library's lifecycle. The library can
// be initialised once per process; a shut-down is final.
#include <mutex>

#include "core/call_frame.h"
#include "core/library_state.h"
#include "store/library_settings.h"
#include "velk.h"

namespace {

void SetDefaults() {
  velk::store::LibrarySettings& settings = velk::store::Settings();
  settings.fieldSeparator.store(0x8A);
  settings.lockBase.store(0x80000000u);
  settings.newFileMode.store(0x180);
  for (auto& option : settings.options) option.store(0);
  settings.options[velk::store::kOptionGrowPastMaximum].store(1);
  settings.options[velk::store::kOptionBlockBuffers].store(5);
  settings.options[velk::store::kOptionMemoryMap].store(1);
}

}  // namespace

extern "C" VELK_API int VelkLibInit(int multithreaded) {
  return velk::GuardedCall([&] {
    velk::LibraryState& library = velk::Library();
    if (library.initialised.exchange(true)) return velk::ReturnCodeOf(velk::kErrAlreadyActive);
    // The library mutexes exist from the start (std::mutex needs no
    // creation step that could fail); multithreaded mode decides whether
    // they are taken. The mode is fixed before the library becomes active.
    velk::store::Settings().multithreaded.store(multithreaded != 0);
    SetDefaults();
    library.active.store(true);
    return 1;
  });
}

extern "C" VELK_API int VelkLibShutDown(void) {
  return velk::GuardedCall([] {
    velk::LibraryState& library = velk::Library();
    if (!library.initialised.load()) return velk::ReturnCodeOf(velk::kErrNotActive);
    if (library.shutDown.load()) return velk::ReturnCodeOf(velk::kErrShutDown);
    bool servicesLeft;
    {
      std::unique_lock<std::mutex> lock = velk::LockServiceList();
      servicesLeft = library.serviceCount.load() != 0;
      // Only one shut-down can succeed; a second one racing with it sees
      // the flag already set.
      if (!servicesLeft && library.shutDown.exchange(true))
        return velk::ReturnCodeOf(velk::kErrShutDown);
    }
    if (servicesLeft) return velk::ReturnCodeOf(velk::kErrAlreadyActive);
    return 1;
  });
}
