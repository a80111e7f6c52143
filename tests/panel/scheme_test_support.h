// Shared by the scheme server tests: a scratch panel folder and a task that records its answer.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/main_queue.h"
#include "panel/scheme_handler.h"
#include "support/temp_folder.h"

namespace bv::test {

// A fresh folder, removed with everything in it when the object goes, that files are written to.
class ScratchFolder : public test::TempFolder {
 public:
  // Writes bytes to a file below the folder, making its parent folders.
  std::filesystem::path write(const std::string& relative, const std::string& bytes) const {
    auto file = path() / relative;
    std::filesystem::create_directories(file.parent_path());
    FILE* out = std::fopen(file.c_str(), "wb");
    if (!out) throw std::runtime_error("cannot write " + file.string());
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
    return file;
  }
};

class RecordingTask : public SchemeTask {
 public:
  explicit RecordingTask(std::string url, std::map<std::string, std::string> headers = {})
      : url_(std::move(url)), headers_(std::move(headers)) {}

  std::string url() const override { return url_; }
  std::optional<std::string> header(std::string_view name) const override {
    for (const auto& [key, value] : headers_) {
      if (g_ascii_strcasecmp(key.c_str(), std::string(name).c_str()) == 0) return value;
    }
    return std::nullopt;
  }
  void answer(SchemeAnswer answer) override {
    ++answers;
    onMainThread = isMainThread();
    received = std::move(answer);
  }

  int answers = 0;
  bool onMainThread = false;
  std::optional<SchemeAnswer> received;

 private:
  std::string url_;
  std::map<std::string, std::string> headers_;
};

struct Served {
  int status = 0;
  SchemeHeaders headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const {
    return SchemeAnswer{status, headers, SchemeBody()}.header(name);
  }
};

// Starts one request and waits for its answer; the body is read to its end.
inline Served serve(SchemeHandler& handler, const std::string& url,
                    std::map<std::string, std::string> headers = {}) {
  auto task = std::make_shared<RecordingTask>(url, std::move(headers));
  handler.start(task);
  EXPECT_EQ(task->answers, 0) << "answers go through the main queue, never inline";
  EXPECT_TRUE(pumpUntil([&] { return task->answers > 0; })) << "no answer for " << url;
  if (!task->received) return {};
  EXPECT_TRUE(task->onMainThread);
  return {task->received->status, task->received->headers, task->received->body.readAll()};
}

// This process's resident memory, from /proc; -1 when it cannot be read.
inline int64_t residentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

}  // namespace bv::test
