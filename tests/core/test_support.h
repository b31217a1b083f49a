// Helpers for core tests: reach a service's record by number, and put files
// and handles into the process tables directly (as an open would) so that
// lookups, the frame and service destruction can be tested before the open
// call exists.
#pragma once

#include <gtest/gtest.h>

#include <thread>

#include "core/library_state.h"
#include "keyed/keyed_backend.h"
#include "store/channel.h"
#include "store/file_control.h"
#include "store/indexed_backend.h"
#include "store/open_files.h"
#include "velk.h"

namespace velk::testing {

// The record of service `number` (test thread only; no lookup side effects).
inline ServiceRecord* RecordOf(int number) {
  for (ServiceRecord* s = Library().firstService; s != nullptr; s = s->next) {
    if (s->serviceNumber == number) return s;
  }
  return nullptr;
}

// A new FileControl on the open-file list, owned by the list from now on.
inline store::FileControl* PlantFile(const char* path = "planted") {
  auto* file = new store::FileControl;
  file->path = path;
  file->fileType = store::kKindKeyed;
  store::AppendOpenFile(file);
  return file;
}

// Opens channel table entry `index` as a handle of `service` on `file`, as
// an open does (with the backend of the file's kind); returns the handle
// number.
inline int PlantHandle(int index, int service, store::FileControl* file) {
  ServiceRecord* record = RecordOf(service);
  EXPECT_NE(record, nullptr);
  store::Channel& entry = store::ChannelTable()[index];
  entry.handle = HandleBase() + index;
  entry.file = file;
  entry.service = record;
  entry.ownerThread = record->ownerThread;
  entry.backend = file->fileType == store::kKindIndexed ? store::MakeIndexedBackend() : keyed::MakeKeyedBackend();
  file->handleCount += 1;
  return entry.handle;
}

inline int CreateLocalService() {
  int service = 0;
  EXPECT_EQ(VelkCreateService(&service, nullptr, 0, 0, nullptr, nullptr, nullptr), 1);
  return service;
}

// Runs `work` on a new thread and waits for it.
template <class Work>
void OnOtherThread(Work work) {
  std::thread thread(work);
  thread.join();
}

}  // namespace velk::testing
