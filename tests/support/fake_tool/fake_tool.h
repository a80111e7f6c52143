// Scripts a fake system tool (fake_tool.cpp) placed at a path of the test's choosing, and reads
// back how it was called. Any thread, but a tool being run reads its script when it starts.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace bv::test {

class FakeTool {
 public:
  // Places the fake at path (a link to it), answering every call with empty output and
  // status 0 until told otherwise.
  explicit FakeTool(std::filesystem::path path) : path_(std::move(path)) {
    std::filesystem::create_directories(path_.parent_path());
    std::filesystem::create_symlink(BV_FAKE_TOOL, path_);
  }

  const std::filesystem::path& path() const { return path_; }

  // What every call prints, or only call number `call` (from 0).
  void setOutput(const std::string& text, std::optional<int> call = std::nullopt) const {
    write("output", call, text);
  }
  void setErrors(const std::string& text) const { write("errors", std::nullopt, text); }
  void setStatus(int status, std::optional<int> call = std::nullopt) const {
    write("status", call, std::to_string(status));
  }
  // Every later call runs until it is killed.
  void stay() const { write("stay", std::nullopt, ""); }

  // Each call's arguments, in order.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> calls;
    std::istringstream lines(read("calls").value_or(""));
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> arguments;
      std::istringstream fields(line);
      for (std::string field; std::getline(fields, field, '\t');) arguments.push_back(field);
      calls.push_back(std::move(arguments));
    }
    return calls;
  }
  // The bytes of the last file the tool was handed as an argument.
  std::optional<std::string> received() const { return read("received"); }

 private:
  std::filesystem::path file(const std::string& kind, std::optional<int> call) const {
    std::string name = path_.string() + "." + kind;
    return call ? name + "." + std::to_string(*call) : name;
  }
  void write(const std::string& kind, std::optional<int> call, const std::string& text) const {
    std::ofstream(file(kind, call), std::ios::binary | std::ios::trunc) << text;
  }
  std::optional<std::string> read(const std::string& kind) const {
    std::ifstream in(file(kind, std::nullopt), std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::filesystem::path path_;
};

}  // namespace bv::test
