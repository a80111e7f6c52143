/*
 * Implements the update model shared by both executables: feed entries are checked field by field,
 * dotted versions are trimmed, split and compared part by part, and the status file is written and
 * read as one bounded JSON object. Paths all derive from home(), which a test can redirect under a
 * mutex. The judgements of system tool output match fixed phrases and path suffixes, and any tool
 * failure counts against the update.
 */
#include "update/update.h"

#include <glib.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <mutex>
#include <system_error>

#include "base/ascii.h"
#include "base/file_text.h"
#include "base/file_write.h"
#include "base/glib_ptr.h"
#include "base/json_text.h"
#include "base/plist_file.h"
#include "base/system_paths.h"
#include "update/bounded_json.h"

namespace bv::Update {
namespace fs = std::filesystem;
using nlohmann::json;

// Constant-initialised, so readers in other files' static initialisers see them set.
constexpr std::string_view feed = BV_UPDATE_FEED;
constexpr std::string_view team = BV_UPDATE_TEAM;

namespace {

// Guards testHome only; home() lets go of it before asking for the real home.
std::mutex homeMutex;
std::optional<fs::path> testHome;

// The tab and the Unicode space separators (general category Zs), in UTF-8.
constexpr std::string_view kBlanks[] = {
    "\t",           " ",            "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80",
    "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

// Removes a single blank from the chosen end; the first match in table order wins. It returns
// false when no blank is there, which ends the loops in trimmedBlanks.
bool dropBlank(std::string_view& text, bool fromFront) {
  for (std::string_view blank : kBlanks) {
    if (fromFront ? text.starts_with(blank) : text.ends_with(blank)) {
      fromFront ? text.remove_prefix(blank.size()) : text.remove_suffix(blank.size());
      return true;
    }
  }
  return false;
}

// Line breaks are not blanks here: a version followed by a line break does not parse.
std::string_view trimmedBlanks(std::string_view text) {
  // For example, "\t 1.2 " loses the tab, then the space, and finally the trailing space, leaving
  // "1.2".
  while (dropBlank(text, true)) {
  }
  while (dropBlank(text, false)) {
  }
  return text;
}

bool allDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A whole decimal integer with an optional sign, within the signed 64-bit range and not
// negative; "-0" is 0.
std::optional<int64_t> versionPart(std::string_view piece) {
  // The sign is stripped before the digit test, so "+" alone or "--1" fails. "+07" gives 7, "-0"
  // gives 0 and "-1" is refused.
  bool negative = piece.starts_with('-');
  if (negative || piece.starts_with('+')) piece.remove_prefix(1);
  if (!allDigits(piece)) return std::nullopt;
  int64_t value = 0;
  // A value past the 64-bit maximum, such as 9223372036854775808, makes from_chars report out of
  // range, so the piece is refused.
  auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  if (negative && value != 0) return std::nullopt;
  return value;
}

// Empty pieces are kept: "1..2" gives "1", "" and "2", and "" gives one empty piece. versionPart
// then refuses the empty piece.
std::vector<std::string_view> splitAtDots(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (;;) {
    auto dot = text.find('.');
    pieces.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return pieces;
    text.remove_prefix(dot + 1);
  }
}

// GLib's parser lets spaces and other characters that a URL must escape through; these are
// refused first, as RFC 3986 has them.
bool hasOnlyURLCharacters(std::string_view text) {
  constexpr std::string_view kExcluded = " \"<>\\^`{|}";
  return std::all_of(text.begin(), text.end(), [&](char c) {
    // Control characters, the space, DEL and every byte above them are refused, so non-ASCII text
    // must arrive percent-escaped.
    return c > 0x20 && c < 0x7F && kExcluded.find(c) == std::string_view::npos;
  });
}

bool isURL(const std::string& text) {
  return hasOnlyURLCharacters(text) && g_uri_is_valid(text.c_str(), G_URI_FLAGS_NONE, nullptr);
}

// The scheme as written: GLib would hand it back lower-cased, and "HTTPS" is not accepted.
bool hasWebScheme(std::string_view url) {
  return url.starts_with("https:") || url.starts_with("http:");
}

std::optional<std::string> stringAt(const json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

double secondsSinceEpoch() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::optional<Release> Release::fromJson(const std::optional<json>& value) {
  if (!value || !value->is_object()) return std::nullopt;
  auto version = stringAt(*value, "version");
  auto url = stringAt(*value, "url");
  // The version must parse and the URL must pass both URL checks with a lower-case web scheme;
  // sha256 is optional and stays unchecked.
  if (!version || !parts(*version) || !url || !isURL(*url) || !hasWebScheme(*url)) {
    return std::nullopt;
  }
  Release release{*version, *url, stringAt(*value, "sha256")};
  // It is lower-cased so that it can equal the lower-case hexadecimal digest computed when the
  // package is verified.
  if (release.sha256) release.sha256 = asciiLowerCased(*release.sha256);
  return release;
}

std::optional<Release> Release::fromFeedAnswer(const NetResponse& answer) {
  // A body that is not ok is never parsed.
  if (!answer.ok()) return std::nullopt;
  return fromJson(parseOutsideJson(answer.data));
}

fs::path home() {
  {
    std::lock_guard lock(homeMutex);
    if (testHome) return *testHome;
  }
  return userHome();
}

fs::path folder() { return home() / "Library" / "Application Support" / "Brelvo for Final Cut Pro"; }

fs::path statusFile() { return folder() / "update.json"; }

void overrideHome(std::optional<fs::path> home) {
  std::lock_guard lock(homeMutex);
  testHome = std::move(home);
}

std::string feedURL() {
  auto preferred = plistString(home() / "Library" / "Preferences" / "com.brelvo.finalcut.plist",
                               "BVUpdateFeed");
  // Only isURL applies to the preference, so any scheme GLib accepts is taken.
  if (preferred && isURL(*preferred)) return *preferred;
  return std::string(feed);
}

std::optional<std::vector<int64_t>> parts(std::string_view version) {
  auto pieces = splitAtDots(trimmedBlanks(version));
  // "1.2.3.4.5" has five pieces and is refused.
  if (pieces.size() > 4) return std::nullopt;
  std::vector<int64_t> values;
  for (std::string_view piece : pieces) {
    auto value = versionPart(piece);
    if (!value) return std::nullopt;
    values.push_back(*value);
  }
  return values;
}

bool isNewer(std::string_view candidate, std::string_view than) {
  auto a = parts(candidate);
  auto b = parts(than);
  if (!a || !b) return false;
  // Missing trailing parts count as 0: "1.2" against "1.2.0" is equal and gives false. "1.10"
  // against "1.9" compares 10 with 9 and gives true.
  for (size_t i = 0; i < std::max(a->size(), b->size()); ++i) {
    int64_t x = i < a->size() ? (*a)[i] : 0;
    int64_t y = i < b->size() ? (*b)[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

std::string triggerURL(std::string_view run) {
  // Reserved characters such as "&" and "=" are escaped, along with non-ASCII bytes, so the run id
  // comes back whole from the query.
  GCharPtr escaped(g_uri_escape_string(std::string(run).c_str(), nullptr, FALSE));
  return std::string(scheme) + "://update?run=" + escaped.get();
}

std::optional<json> readStatus() {
  // The read stops at the same byte bound that parseOutsideJson applies.
  auto text = readWholeFile(statusFile(), kMaxOutsideJsonBytes);
  if (!text) return std::nullopt;
  // The read is bounded already; only the nesting is left to bound.
  auto status = readJsonText(*text, kMaxOutsideJsonDepth);
  if (!status || !status->is_object()) return std::nullopt;
  return status;
}

void writeStatus(json record) {
  // A record that is not an object is dropped without a trace.
  if (!record.is_object()) return;
  record["at"] = secondsSinceEpoch();
  std::error_code ignored;
  fs::create_directories(folder(), ignored);
  std::string bytes;
  try {
    bytes = record.dump();
  } catch (const json::exception&) {
    return;  // text that is not UTF-8 has no JSON form
  }
  replaceFile(statusFile(), bytes, std::nullopt);
}

bool panelRunning(const ToolOutput& listing) {
  // A nonzero status makes the updater keep waiting until its longest wait runs out.
  if (listing.status != 0) return true;
  constexpr std::string_view kExtension = "/Brelvo.appex/Contents/MacOS/BrelvoExtension";
  std::string_view rest = listing.output;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    // Each line is trimmed before the suffix test, so a trailing tab or space cannot hide a match.
    std::string_view line = trimmedBlanks(rest.substr(0, end));
    if (line.ends_with(kExtension)) return true;
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return false;
}

bool signatureOK(const ToolOutput& check) {
  constexpr std::string_view kSigned =
      "Status: signed by a developer certificate issued by Apple for distribution";
  constexpr std::string_view kNotarized = "Notarization: trusted by the Apple notary service";
  const std::string& text = check.output;
  // All four must hold; the team text may appear anywhere in the output.
  return check.status == 0 && text.find(kSigned) != std::string::npos &&
         text.find(kNotarized) != std::string::npos && text.find(team) != std::string::npos;
}

}  // namespace bv::Update
