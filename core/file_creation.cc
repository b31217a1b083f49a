#include "core/file_creation.h"

#include <memory>
#include <string>

#include "core/call_frame.h"
#include "base/error.h"
#include "core/library_state.h"
#include "core/lookup.h"
#include "core/service_record.h"
#include "keyed/key_block_form.h"
#include "store/channel.h"
#include "store/create_file.h"
#include "store/create_parameters.h"
#include "store/directory.h"
#include "store/file_control.h"
#include "store/file_header.h"
#include "store/library_settings.h"
#include "store/open_files.h"

namespace velk {
namespace {

store::CreateParameters ParametersOf(const keyed::CreateDefinition& d) {
  store::CreateParameters p;
  p.kind = d.kind;
  p.records = d.records;
  p.recordLength = d.recordLength;
  p.keyLength = d.keyLength;
  static_assert(sizeof p.keyDescriptors == sizeof d.keyDescriptors);
  p.keyDescriptors = d.keyDescriptors;
  p.fillPercent = d.fillPercent;
  p.fileFlags = d.fileFlags;
  p.blockSizeKB = d.blockSizeKB;
  p.separator = d.separator;
  p.extraFlags = d.extraFlags;
  if (d.kind == store::kKindKeyed) {
    p.keyTotals = keyed::KeyEntryTotals(d);
    p.blockForm = &keyed::KeyBlockForm();
  }
  return p;
}

// The new file, made usable as an open file for as long as the key names
// are written: on the open-file list, with a handle in the channel table
// and, in multithreaded mode, owned by the call. Undone by the destructor,
// also when a raise passes.
class TemporaryOpen {
 public:
  TemporaryOpen(ServiceRecord& call, store::FileControl& file) : call_(call), file_(file) {
    if (store::Multithreaded()) {
      file.ownership.Take(call.wakeSignal);
      owned_ = true;
    }
    file.handleCount = 1;
    store::AppendOpenFile(&file);
    listed_ = true;
    auto& table = store::ChannelTable();
    for (size_t i = 0; i < table.size(); ++i) {
      if (table[i].handle != 0) continue;
      store::Channel& entry = table[i];
      entry = store::Channel{};
      entry.handle = HandleBase() + static_cast<int32_t>(i);
      entry.file = &file;
      entry.service = &call;
      entry.ownerThread = call.ownerThread;
      entry.storedRecordSize = file.keyLength + file.recordLength + 3 +
                               ((file.fileFlags & store::keyed_header::kMapBased) ? 4 : 0);
      file.channel = &entry;
      channel_ = &entry;
      return;
    }
  }
  ~TemporaryOpen() {
    file_.handleCount = 0;
    if (channel_ != nullptr) *channel_ = store::Channel{};
    file_.channel = nullptr;
    if (listed_) store::UnlinkOpenFile(&file_);
    if (owned_) {
      try {
        file_.ownership.HandOn(call_.wakeSignal);
      } catch (...) {
        // The call is already ending; the error that ends it is its own.
      }
    }
  }
  TemporaryOpen(const TemporaryOpen&) = delete;
  TemporaryOpen& operator=(const TemporaryOpen&) = delete;

  bool HasChannel() const { return channel_ != nullptr; }

 private:
  ServiceRecord& call_;
  store::FileControl& file_;
  store::Channel* channel_ = nullptr;
  bool owned_ = false;
  bool listed_ = false;
};

// Releases and frees the new file when the creation ends, whatever way.
struct CreatedFile {
  std::unique_ptr<store::FileControl> file;
  bool closed = false;
  void Close() {
    closed = true;
    store::CloseCreatedFile(*file);
  }
  ~CreatedFile() {
    if (closed || !file) return;
    try {
      store::CloseCreatedFile(*file);
    } catch (const Error&) {
    }
  }
};

}  // namespace

void CreateNewFile(ServiceRecord& call, const keyed::CreateArguments& arguments, const char* path) {
  const keyed::CreateDefinition definition = keyed::ParseKeyDefinition(arguments);

  HoldHandleTable(call);
  CreatedFile created{store::CreateFileOnDisk(ParametersOf(definition), path)};
  bool noChannel = false;
  if (definition.kind == store::kKindKeyed && !definition.keyNames.empty()) {
    TemporaryOpen open(call, *created.file);
    if (open.HasChannel()) {
      for (const keyed::KeyName& name : definition.keyNames) {
        store::DefineKeyName(*created.file, name.key, name.name);
      }
    } else {
      noChannel = true;
    }
  }
  created.Close();
  ReleaseHandleTable(call);
  if (noChannel) RaiseError(kErrNoMemory);
}

}  // namespace velk
