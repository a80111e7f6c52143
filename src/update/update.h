// The update model both executables share: the feed and its entry, dotted versions, the
// trigger URL, the status file "update.json" and the judgements of system tools' output.
// Stateless apart from the test home; nothing here throws. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/net_response.h"

namespace bv::Update {

// The built-in feed address, replaced by the preference BVUpdateFeed. A build setting
// (BV_UPDATE_FEED).
extern const std::string_view feed;
// The scheme the host application is registered for.
inline constexpr std::string_view scheme = "brelvo-finalcut";
// The certificate the system's installer packages are signed with, as the package tool
// names it. A build setting (BV_UPDATE_TEAM).
extern const std::string_view team;

// One feed entry.
struct Release {
  std::string version;  // as received; always parses with parts()
  std::string url;      // http or https
  std::optional<std::string> sha256;  // lower case, as given (not checked here)

  // The entry a feed's JSON value describes; absent when it is not a valid entry.
  static std::optional<Release> fromJson(const std::optional<nlohmann::json>& value);
  // The entry of a feed answer: absent when the answer is not ok or its body is not a valid
  // entry (not JSON, too large or too deep, or the wrong shape).
  static std::optional<Release> fromFeedAnswer(const NetResponse& answer);

  bool operator==(const Release&) const = default;
};

// The real home: the user database's home directory, else the process's own.
std::filesystem::path home();
// "Library/Application Support/Brelvo for Final Cut Pro" under home().
std::filesystem::path folder();
// "update.json" in folder().
std::filesystem::path statusFile();
// Tests point home() at a temporary folder; std::nullopt goes back to the real one.
void overrideHome(std::optional<std::filesystem::path> home);

// The feed address: BVUpdateFeed of "Library/Preferences/com.brelvo.finalcut.plist" under
// home() when that is a string that reads as a URL, else the built-in one.
std::string feedURL();

// 1 to 4 non-negative integers from a dotted version; absent when the text is not one.
std::optional<std::vector<int64_t>> parts(std::string_view version);
// Whether candidate is a later version than `than`; false when either does not parse.
bool isNewer(std::string_view candidate, std::string_view than);

// brelvo-finalcut://update?run=<run>
std::string triggerURL(std::string_view run);

// The status file's object; absent when the file is missing, unreadable, too large, not JSON
// or not an object.
std::optional<nlohmann::json> readStatus();
// Replaces the status file with record plus "at" (now, in seconds since the Unix epoch), so a
// reader sees the old record or the new one, never a mixture. Failures are silent.
void writeStatus(nlohmann::json record);

// What a system tool left: its exit status (-1 when it could not be started) and its output.
struct ToolOutput {
  int status = -1;
  std::string output;
};
// Whether the process listing shows an extension still running. A listing that failed or
// could not be started proves nothing, so it counts as one still running.
bool panelRunning(const ToolOutput& listing);
// Whether the package signature check passed and vouched for the system's own signer and
// Apple's notarization.
bool signatureOK(const ToolOutput& check);

}  // namespace bv::Update
