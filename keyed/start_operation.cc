#include "keyed/start_operation.h"

#include "keyed/engine_call.h"
#include "store/file_control.h"
#include "store/start_operation.h"

namespace velk::keyed {

void StartOperation(EngineCall& call) {
  store::StartOperation(call.file);
  call.file.loadedData = nullptr;
  call.path().depth = 0;
}

}  // namespace velk::keyed
