// A workspace double: applications and running copies are whatever the test says, and opens
// and opened URLs are recorded and answered with the configured error. Any thread.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/workspace.h"

namespace bv::test {

// Every setting is a public field that a test assigns directly. Only the recorded opens sit behind
// the mutex, because they can arrive from any thread.
class FakeWorkspace : public Workspace {
 public:
  struct Open {
    std::vector<std::filesystem::path> files;
    std::filesystem::path application;
    OpenConfiguration configuration;
  };
  struct OpenedURL {
    std::string url;
    OpenConfiguration configuration;
  };

  // Maps a bundle identifier to an application path; an identifier not in the map has no
  // application.
  std::map<std::string, std::filesystem::path> installed;
  std::vector<RunningApplication> running;
  std::filesystem::path applications = "/nonexistent/Applications";
  // Passed to every open's done callback; absent means the open succeeded.
  std::optional<std::string> openError;

  std::optional<std::filesystem::path> urlForApplication(
      std::string_view bundleIdentifier) const override {
    auto found = installed.find(std::string(bundleIdentifier));
    if (found == installed.end()) return std::nullopt;
    return found->second;
  }
  std::vector<RunningApplication> runningApplications() const override { return running; }
  std::filesystem::path applicationsFolder() const override { return applications; }
  void openURLs(std::vector<std::filesystem::path> files, std::filesystem::path application,
                OpenConfiguration configuration, OpenDone done) override {
    {
      std::lock_guard lock(mutex_);
      // The lock is released before done runs, so a callback that calls opens() or openedURLs()
      // does not block on this non-recursive mutex.
      opens_.push_back({std::move(files), std::move(application), configuration});
    }
    // done runs on the calling thread, before openURLs returns.
    done(openError);
  }
  void openURL(std::string url, OpenConfiguration configuration, OpenDone done) override {
    {
      std::lock_guard lock(mutex_);
      openedURLs_.push_back({std::move(url), configuration});
    }
    done(openError);
  }

  // Copies under the lock, so the caller gets a consistent snapshot while other threads keep
  // recording.
  std::vector<Open> opens() const {
    std::lock_guard lock(mutex_);
    return opens_;
  }
  std::vector<OpenedURL> openedURLs() const {
    std::lock_guard lock(mutex_);
    return openedURLs_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Open> opens_;
  std::vector<OpenedURL> openedURLs_;
};

}  // namespace bv::test
