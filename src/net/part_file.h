// A download's bytes on their way to the destination: a file of its own beside the destination,
// moved into place only once complete. One that is not committed takes itself away when it
// goes, with the folders it made for the destination. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "net/net_handles.h"

namespace bv {

class PartFile {
 public:
  // Makes the destination's missing folders and an empty part file beside it, named after the
  // destination within the file-name limit. Throws std::system_error when either cannot be
  // made, leaving nothing behind.
  explicit PartFile(std::filesystem::path destination);
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile();

  const std::filesystem::path& path() const { return path_; }

  // Appends bytes. Throws std::system_error when they cannot be written.
  void write(const char* data, size_t size);
  // Cuts the file back to its first offset bytes and writes on from there, as when a second
  // connection takes over the rest of the body. Throws std::system_error when it cannot.
  void truncateAt(int64_t offset);
  // Flushes and closes the file; nothing more can be written. Throws std::system_error when
  // the bytes may not all have reached the disk.
  void close();
  // Closes the file and moves it to the destination, replacing a file there; the folders made
  // for it stay. Throws std::system_error when either fails; the part file is then still
  // taken away when this object goes.
  void commit();

 private:
  void makeFolders();
  void open();
  void removeMadeFolders();

  std::filesystem::path destination_;
  std::filesystem::path path_;  // empty once committed
  std::vector<std::filesystem::path> madeFolders_;  // outermost first
  FilePtr file_;
};

}  // namespace bv
