/*
 * Clears the call's lookup state before the store's step, so it stays cleared even if that raises.
 */
#include "keyed/start_operation.h"

#include "keyed/engine_call.h"
#include "store/file_control.h"
#include "store/start_operation.h"

namespace velk::keyed {

void StartOperation(EngineCall& call) {
  call.path().depth = 0;
  call.file.loadedData = nullptr;
  store::StartOperation(call.file);
}

}  // namespace velk::keyed
