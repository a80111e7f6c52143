// Any form as the multipart builder's input (field names and values, the file's field, name,
// type and bytes): the body is whole, with one part per field and the file's bytes unchanged,
// or the builder refuses and leaves no file behind; the body's file goes with the body.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/bv_error.h"
#include "fuzz_support.h"
#include "net/multipart_body.h"

namespace {

namespace fs = std::filesystem;
using bv::fuzz::expect;

constexpr size_t kMostFields = 8;
constexpr size_t kLongestText = 256;

const fs::path& spoolFolder() {
  static const fs::path folder = [] {
    fs::create_directories(bv::fuzz::scratchFolder() / "spool");
    return bv::fuzz::scratchFolder() / "spool";
  }();
  return folder;
}

bv::MultipartBody::Form formOf(FuzzedDataProvider& input, std::string& fileBytes) {
  bv::MultipartBody::Form form;
  size_t fields = input.ConsumeIntegralInRange<size_t>(0, kMostFields);
  for (size_t i = 0; i < fields; ++i) {
    std::string name = input.ConsumeRandomLengthString(kLongestText);
    form.fields.emplace_back(std::move(name), input.ConsumeRandomLengthString(kLongestText));
  }
  form.fileField = input.ConsumeRandomLengthString(kLongestText);
  form.fileName = input.ConsumeRandomLengthString(kLongestText);
  form.mime = input.ConsumeRandomLengthString(kLongestText);
  fileBytes = input.ConsumeRemainingBytesAsString();
  form.file = bv::fuzz::scratchFolder() / "audio.m4a";
  bv::fuzz::writeFile(form.file, fileBytes);
  return form;
}

std::string contentsOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

size_t countOf(const std::string& text, const std::string& piece) {
  size_t count = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    ++count;
  }
  return count;
}

void checkWhole(const bv::MultipartBody& body, const bv::MultipartBody::Form& form,
                const std::string& fileBytes) {
  const std::string text = contentsOf(body.path());
  const std::string delimiter = "--" + body.boundary();
  const std::string closing = "\r\n" + delimiter + "--\r\n";
  expect(text.starts_with(delimiter + "\r\n"), "the body does not open with its boundary");
  expect(text.ends_with(closing), "the body does not close with its boundary");
  expect(countOf(text, delimiter + "\r\n") == form.fields.size() + 1,
         "the body's part count is not one per field and one for the file");
  const std::string fileHeadEnd = "Content-Type: " + form.mime + "\r\n\r\n";
  const size_t fileStart = text.rfind(fileHeadEnd, text.size() - closing.size() - fileBytes.size());
  expect(fileStart != std::string::npos &&
             text.compare(fileStart + fileHeadEnd.size(), fileBytes.size(), fileBytes) == 0,
         "the file's bytes changed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  std::string fileBytes;
  const auto form = formOf(input, fileBytes);
  try {
    auto body = bv::MultipartBody::spool(form, spoolFolder());
    checkWhole(body, form, fileBytes);
  } catch (const bv::BVError&) {
  }
  expect(fs::is_empty(spoolFolder()), "a body's file outlived it");
  return 0;
}
