/*
 * Builds a multipart/form-data request body in a file of its own. spool makes the boundary and a
 * uniquely named file, then writes each plain field part in order, the file part's header, the
 * source file's bytes and the closing delimiter. Any failed write or read throws a network
 * BVError. The returned object owns the file and deletes it on destruction, unless its path is
 * empty.
 */
#include "net/multipart_body.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <vector>

#include "base/bv_error.h"
#include "base/uuid.h"
#include "net/net_handles.h"

namespace bv {
namespace fs = std::filesystem;
namespace {

// Copy buffer of 1 << 20 = 1048576 bytes, filled and written once per read.
constexpr size_t kChunk = 1 << 20;
constexpr const char* kCrLf = "\r\n";

BVError cannotPrepare() { return BVError(code::kNetwork, "Brelvo couldn't prepare the upload."); }

BVError cannotRead() { return BVError(code::kNetwork, "Brelvo couldn't read the audio to upload."); }

std::string newBoundary() {
  std::string uuid = newUuid();
  // The boundary is the UUID text with its dashes dropped, behind a fixed prefix.
  uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
  return "----Brelvo" + uuid;
}

// A name travels inside a quoted header value, where a quote would end the value and a line
// break the header: those three are encoded, as browsers encode them in form posts.
std::string quotable(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    switch (c) {
      case '\n': out += "%0A"; break;
      case '\r': out += "%0D"; break;
      case '"': out += "%22"; break;
      default: out += c;
    }
  }
  return out;
}

std::string fieldPart(const std::string& boundary, const std::string& name, const std::string& value) {
  return "--" + boundary + kCrLf + "Content-Disposition: form-data; name=\"" + quotable(name) +
         "\"" + kCrLf + kCrLf + value + kCrLf;
}

std::string fileHead(const std::string& boundary, const MultipartBody::Form& form) {
  std::string fileName = form.fileName;
  // Quotes are removed from the file name before quotable runs, so its %22 case never applies to
  // the file name; LF and CR are still encoded.
  fileName.erase(std::remove(fileName.begin(), fileName.end(), '"'), fileName.end());
  return "--" + boundary + kCrLf + "Content-Disposition: form-data; name=\"" +
         quotable(form.fileField) + "\"; filename=\"" + quotable(fileName) + "\"" + kCrLf +
         "Content-Type: " + form.mime + kCrLf + kCrLf;
}

void write(FILE* out, const char* data, size_t size) {
  if (std::fwrite(data, 1, size, out) != size) throw cannotPrepare();
}

void write(FILE* out, const std::string& text) { write(out, text.data(), text.size()); }

void copyFile(FILE* out, const fs::path& source) {
  FilePtr in(std::fopen(source.c_str(), "rb"));
  if (!in) throw cannotRead();
  std::vector<char> buffer(kChunk);
  while (true) {
    size_t got = std::fread(buffer.data(), 1, buffer.size(), in.get());
    // fread returns 0 both at end of file and on error; ferror tells the two apart.
    if (got == 0) {
      if (std::ferror(in.get())) throw cannotRead();
      return;
    }
    write(out, buffer.data(), got);
  }
}

}  // namespace

MultipartBody MultipartBody::spool(const Form& form, const fs::path& folder) {
  MultipartBody body(folder / ("bv-upload-" + newUuid() + ".body"), newBoundary());
  // Exclusive creation, private to the user: the folder is private, but the name must not
  // follow anything planted there.
  int fd = ::open(body.path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Clearing the path keeps the destructor from deleting a file of that name that this call did
    // not create.
    body.path_.clear();
    throw cannotPrepare();
  }
  FilePtr out(fdopen(fd, "wb"));
  // fdopen failed, so the descriptor still needs its own close; `body` then deletes the file as it
  // unwinds.
  if (!out) {
    ::close(fd);
    throw cannotPrepare();
  }
  for (const auto& [name, value] : form.fields) write(out.get(), fieldPart(body.boundary_, name, value));
  write(out.get(), fileHead(body.boundary_, form));
  copyFile(out.get(), form.file);
  write(out.get(), std::string(kCrLf) + "--" + body.boundary_ + "--" + kCrLf);
  // release() hands the FILE to fclose so FilePtr does not close it a second time; a late write
  // error reported by fclose still fails the spool.
  if (std::fclose(out.release()) != 0) throw cannotPrepare();
  // The move constructor empties the source's path, so only the returned object deletes the file.
  return body;
}

MultipartBody::~MultipartBody() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove(path_, ignored);
}

}  // namespace bv
