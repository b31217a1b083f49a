// The slots in which the engine of a file's kind keeps state of its own on
// the store's structures: per file (FileControl) and per handle (Channel).
// The store holds and frees what is there and never looks behind it; the
// engine derives its state from these bases and casts back to it.
#pragma once

namespace velk::store {

struct FileEngineState {
  virtual ~FileEngineState() = default;
};

struct ChannelEngineState {
  virtual ~ChannelEngineState() = default;
};

}  // namespace velk::store
