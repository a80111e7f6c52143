// A multipart/form-data body spooled to a file of its own in the private temporary
// directory; the file is deleted when the object goes. Written on any thread, one at a time.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace bv {

class MultipartBody {
 public:
  struct Form {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string fileField;
    std::filesystem::path file;
    std::string fileName;
    std::string mime;
  };

  // Writes form's parts and the file's bytes into a fresh "bv-upload-<UUID>.body" in folder.
  // The file name loses its double quotes; in it and in every field name, LF, CR and '"' are
  // written %0A, %0D and %22. Values and the file's bytes go out unchanged.
  // Throws BVError "NETWORK" when the body cannot be written or the file cannot be read;
  // nothing is left behind then.
  static MultipartBody spool(const Form& form, const std::filesystem::path& folder);

  MultipartBody(MultipartBody&& other) noexcept
      : path_(std::exchange(other.path_, {})), boundary_(std::move(other.boundary_)) {}
  MultipartBody& operator=(MultipartBody&&) = delete;
  MultipartBody(const MultipartBody&) = delete;
  ~MultipartBody();

  const std::filesystem::path& path() const { return path_; }
  const std::string& boundary() const { return boundary_; }
  // The request's "Content-Type" value.
  std::string contentType() const { return "multipart/form-data; boundary=" + boundary_; }

 private:
  MultipartBody(std::filesystem::path path, std::string boundary)
      : path_(std::move(path)), boundary_(std::move(boundary)) {}

  std::filesystem::path path_;
  std::string boundary_;
};

}  // namespace bv
