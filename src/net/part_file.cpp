#include "net/part_file.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <system_error>
#include <utility>

#include "base/uuid.h"

namespace bv {
namespace fs = std::filesystem;
namespace {

constexpr size_t kWriteBuffer = 512 * 1024;

std::system_error lastError() { return std::system_error(errno, std::generic_category()); }

bool isUtf8Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The longest start of name that fits in room bytes without splitting a UTF-8 sequence.
std::string boundedPrefix(const std::string& name, size_t room) {
  if (name.size() <= room) return name;
  size_t cut = room;
  for (int back = 0; back < 3 && cut > 0 && isUtf8Continuation(name[cut]); ++back) --cut;
  return name.substr(0, cut);
}

// Hidden, recognisably the destination's, and unique; the destination's own name may take
// the whole file-name limit, so only as much of it is kept as leaves room for the rest.
std::string partName(const std::string& destinationName) {
  std::string suffix = ".bv-part-" + newUuid();
  return "." + boundedPrefix(destinationName, NAME_MAX - 1 - suffix.size()) + suffix;
}

fs::path folderOf(const fs::path& destination) {
  return destination.parent_path().empty() ? fs::path(".") : destination.parent_path();
}

}  // namespace

PartFile::PartFile(fs::path destination) : destination_(std::move(destination)) {
  try {
    makeFolders();
    open();
  } catch (...) {
    removeMadeFolders();
    throw;
  }
}

PartFile::~PartFile() {
  file_.reset();
  if (!path_.empty()) {
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  removeMadeFolders();
}

// Only folders this object made are recorded, so that a failure takes back exactly those.
void PartFile::makeFolders() {
  std::vector<fs::path> missing;
  for (fs::path folder = folderOf(destination_); folder.has_relative_path();
       folder = folder.parent_path()) {
    std::error_code ignored;
    // Anything there (even what cannot be looked at) ends the walk: what is not a folder
    // fails the creation below or the part file's.
    if (fs::symlink_status(folder, ignored).type() != fs::file_type::not_found) break;
    missing.push_back(folder);
  }
  for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
    if (fs::create_directory(*folder)) madeFolders_.push_back(*folder);
  }
}

void PartFile::open() {
  fs::path path = folderOf(destination_) / partName(destination_.filename().string());
  file_.reset(std::fopen(path.c_str(), "wbx"));
  if (!file_) throw lastError();
  path_ = std::move(path);
  std::setvbuf(file_.get(), nullptr, _IOFBF, kWriteBuffer);
}

void PartFile::write(const char* data, size_t size) {
  if (!file_) throw std::system_error(EBADF, std::generic_category());
  if (std::fwrite(data, 1, size, file_.get()) != size) throw lastError();
}

void PartFile::truncateAt(int64_t offset) {
  if (!file_) throw std::system_error(EBADF, std::generic_category());
  if (std::fflush(file_.get()) != 0) throw lastError();
  if (ftruncate(fileno(file_.get()), offset) != 0) throw lastError();
  if (fseeko(file_.get(), offset, SEEK_SET) != 0) throw lastError();
}

void PartFile::close() {
  if (file_ && std::fclose(file_.release()) != 0) throw lastError();
}

void PartFile::commit() {
  close();
  fs::rename(path_, destination_);
  path_.clear();
  madeFolders_.clear();
}

// Innermost first; a folder that something else has filled meanwhile is not empty and stays.
void PartFile::removeMadeFolders() {
  for (auto folder = madeFolders_.rbegin(); folder != madeFolders_.rend(); ++folder) {
    std::error_code ignored;
    fs::remove(*folder, ignored);
  }
  madeFolders_.clear();
}

}  // namespace bv
