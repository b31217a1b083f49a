// A file built under a temporary name beside its final path and moved into
// place only when complete, so that a command that fails leaves no
// half-made file behind. The temporary name is not created here: the caller
// creates the file (VelkFileCreate refuses an existing path).
#pragma once

#include <string>

namespace velk::tool {

class TemporaryFile {
 public:
  explicit TemporaryFile(const std::string& finalPath);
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
  bool committed_ = false;
};

}  // namespace velk::tool
