// A file built under a temporary name beside its final path and moved into
// place only when complete, so that a command that fails leaves no
// half-made file behind. The temporary name is not created here: the caller
// creates the file (VelkFileCreate refuses an existing path). A file of a
// remote service cannot be renamed: it is built under its final path and
// erased through the service when the command fails.
#pragma once

#include <string>

namespace velk::tool {

class Session;

class TemporaryFile {
 public:
  explicit TemporaryFile(const std::string& finalPath, const Session* session = nullptr);
  ~TemporaryFile();  // removes the file unless committed
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const std::string& path() const { return path_; }
  // Moves the file to its final path. With `replace` false a file that has
  // appeared there meanwhile is kept and the command fails.
  void Commit(bool replace = true);

 private:
  std::string finalPath_;
  std::string path_;
  int remoteService_ = 0;  // the remote service whose file it is, or 0
  bool committed_ = false;
};

}  // namespace velk::tool
