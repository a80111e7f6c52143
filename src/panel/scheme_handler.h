// Serves "bvpanel" URLs to the panel's web view: the panel's own files (host "app"), single
// files vended to the page (host "local") and texts held in memory for it (host "blob").
// This core knows no web view: a SchemeTask carries one request in and its answer out.
// start() and stop() run on the main thread; vend(), hold() and release() on any thread.
// Files are read on the background pool; every answer is delivered on the main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "panel/scheme_body.h"

namespace bv {

using SchemeHeaders = std::vector<std::pair<std::string, std::string>>;

struct SchemeAnswer {
  int status = 0;
  SchemeHeaders headers;  // in the order they are sent
  SchemeBody body;

  // The value of a header, names compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// One request of the web view. Each task has an identity of its own for its whole life, and
// no later task ever shares it (addresses can be reused; these numbers are not).
class SchemeTask {
 public:
  SchemeTask();
  virtual ~SchemeTask() = default;
  SchemeTask(const SchemeTask&) = delete;
  SchemeTask& operator=(const SchemeTask&) = delete;

  uint64_t identity() const { return identity_; }

  // The request's URL text; empty when it has none.
  virtual std::string url() const = 0;
  // A request header's value, names compared without regard to case.
  virtual std::optional<std::string> header(std::string_view name) const = 0;
  // Called once, on the main thread, unless the task was stopped first.
  virtual void answer(SchemeAnswer answer) = 0;

 private:
  uint64_t identity_;
};

class SchemeHandler {
 public:
  static constexpr std::string_view scheme = "bvpanel";

  // root: the panel folder; kept with "." and ".." resolved (links are not followed). A root
  // that is empty, or resolves to nothing, has no files: every app request answers 404.
  explicit SchemeHandler(const std::filesystem::path& root);
  SchemeHandler(const SchemeHandler&) = delete;
  SchemeHandler& operator=(const SchemeHandler&) = delete;

  const std::filesystem::path& root() const { return root_; }

  // The URL under which the page reads file: "bvpanel://local/<token>/<encoded name>".
  // The file is not examined here; callers check that it is readable.
  std::string vend(const std::filesystem::path& file);
  // The URL under which the page reads text: "bvpanel://blob/<token>".
  std::string hold(const std::string& text);
  // Forgets the text of a blob URL; anything else is ignored.
  void release(const std::string& blobUrl);

  void start(std::shared_ptr<SchemeTask> task);
  // The task's answer, pending or later, is dropped.
  void stop(const SchemeTask& task);

  static std::string mime(const std::filesystem::path& file);
  // The first range of a "bytes=" header as [start, end), or nothing when the header gives no
  // usable range (the whole file is then served).
  static std::optional<std::pair<int64_t, int64_t>> byteRange(std::string_view header,
                                                              int64_t size);

 private:
  struct Tables {
    std::mutex lock;
    std::map<std::string, std::filesystem::path, std::less<>> files;
    std::map<std::string, std::string, std::less<>> blobs;
    std::set<uint64_t> stopped;
  };

  void serveApp(const std::string& path, std::shared_ptr<SchemeTask> task);
  void serveFile(std::filesystem::path file, std::shared_ptr<SchemeTask> task);
  static void respond(std::shared_ptr<Tables> tables, std::shared_ptr<SchemeTask> task,
                      SchemeBody body, const std::string& mime, int status,
                      const SchemeHeaders& extra);
  static void fail(std::shared_ptr<Tables> tables, std::shared_ptr<SchemeTask> task, int status);
  static void deliver(std::shared_ptr<Tables> tables, std::shared_ptr<SchemeTask> task,
                      SchemeAnswer answer);

  const std::filesystem::path root_;
  // Shared with work in flight, so answers still arrive after the handler is gone.
  const std::shared_ptr<Tables> tables_;
};

}  // namespace bv
