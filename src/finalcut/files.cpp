#include "finalcut/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>

#include "base/args.h"
#include "base/system_paths.h"
#include "base/unique_fd.h"
#include "base/unique_handle.h"

namespace bv::Files {
namespace fs = std::filesystem;

namespace {

std::mutex rootsMutex;
std::optional<Roots> testRoots;

std::optional<Roots> currentTestRoots() {
  std::lock_guard lock(rootsMutex);
  return testRoots;
}

fs::path systemTemp() {
  auto roots = currentTestRoots();
  return roots ? roots->systemTemp : systemTempDir();
}

fs::path createdFolder(fs::path folder) {
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  return folder;
}

// The names in an open folder, read to the end before anything is removed: removing entries
// while a listing is still being read may make the listing skip others.
std::vector<std::string> entryNames(DIR* listing) {
  std::vector<std::string> names;
  while (dirent* entry = readdir(listing)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

void removeEntry(int folder, const char* name);

using Listing = UniqueHandle<DIR, closedir>;

void removeEntries(UniqueFd folder) {
  Listing listing(fdopendir(folder.get()));
  if (!listing) return;
  folder.release();  // The listing closes it from now on.
  int descriptor = dirfd(listing.get());
  for (const auto& name : entryNames(listing.get())) removeEntry(descriptor, name.c_str());
}

// Removes one entry of an open folder. Subfolders are opened without following links, so a
// link (or a folder swapped for a link meanwhile) is removed itself, never what it points to.
void removeEntry(int folder, const char* name) {
  if (unlinkat(folder, name, 0) == 0 || (errno != EISDIR && errno != EPERM)) return;
  UniqueFd child(openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!child) return;
  removeEntries(std::move(child));
  unlinkat(folder, name, AT_REMOVEDIR);
}

// Everything the patterns below work on is UTF-16; the regular expressions are ICU's, whose
// \s is tab, line feed, form feed, carriage return and every Unicode separator.
icu::UnicodeString replaceAll(const icu::UnicodeString& text, const char* pattern) {
  UErrorCode status = U_ZERO_ERROR;
  icu::RegexMatcher matcher(icu::UnicodeString::fromUTF8(pattern), 0, status);
  if (U_FAILURE(status)) return text;
  matcher.reset(text);
  icu::UnicodeString result = matcher.replaceAll(icu::UnicodeString(u' '), status);
  return U_SUCCESS(status) ? result : text;
}

// After the whitespace runs became single spaces, the only space separator left is U+0020.
icu::UnicodeString trimSpaces(const icu::UnicodeString& text) {
  int32_t begin = 0;
  int32_t end = text.length();
  while (begin < end && text[begin] == u' ') ++begin;
  while (end > begin && text[end - 1] == u' ') --end;
  return icu::UnicodeString(text, begin, end - begin);
}

icu::UnicodeString firstCharacters(const icu::UnicodeString& text, int32_t count) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) return text;
  characters->setText(text);
  int32_t cut = characters->first();
  for (int32_t taken = 0; taken < count; ++taken) {
    int32_t next = characters->next();
    if (next == icu::BreakIterator::DONE) return text;
    cut = next;
  }
  return icu::UnicodeString(text, 0, cut);
}

using TextPtr = UniqueHandle<UText, utext_close>;

// The longest start of text of at most room bytes that ends between two characters, so no
// character (a UTF-8 sequence, or a letter with its marks, an emoji of several code points)
// is cut in two.
std::string_view firstBytes(std::string_view text, size_t room) {
  if (text.size() <= room) return text;
  // Whether a boundary lies at an offset depends on the character after it, never on later
  // ones, so the text past the room's last possible character plays no part.
  text = text.substr(0, room + U8_MAX_LENGTH);
  UErrorCode status = U_ZERO_ERROR;
  TextPtr utf8(utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_SUCCESS(status)) characters->setText(utf8.get(), status);
  if (U_FAILURE(status)) return {};
  int32_t cut = characters->preceding(static_cast<int32_t>(room) + 1);
  return text.substr(0, cut == icu::BreakIterator::DONE ? 0 : static_cast<size_t>(cut));
}

bool existsAnyKind(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

// A slash would reach into other folders (a leading one to the root) and a NUL would end the
// path early for the system, so both become spaces, as they do in safeName.
std::string oneEntryName(std::string_view part) {
  std::string name(part);
  std::replace_if(name.begin(), name.end(), [](char c) { return c == '/' || c == '\0'; }, ' ');
  return name;
}

// "." and ".." are the folder and its parent, never a free file in it, even while the folder
// does not exist yet.
bool isTaken(const fs::path& folder, const std::string& name) {
  return name == "." || name == ".." || existsAnyKind(folder / name);
}

// Readers split a document into lines at LF, CR LF and a lone CR.
std::vector<std::string_view> textLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t begin = 0;
  for (size_t end; (end = text.find_first_of("\r\n", begin)) != std::string_view::npos;) {
    lines.push_back(text.substr(begin, end - begin));
    begin = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
  }
  lines.push_back(text.substr(begin));
  return lines;
}

// Blank as the most eager reader judges it: every character Unicode white space, or one of
// the ASCII separators 0x1C to 0x1F, which some readers strip as white space too.
bool isBlank(std::string_view line) {
  int32_t at = 0;
  const auto length = static_cast<int32_t>(line.size());
  while (at < length) {
    UChar32 c;
    U8_NEXT(line.data(), at, length, c);
    if (!(c >= 0x1C && c <= 0x1F) && (c < 0 || !u_isUWhiteSpace(c))) return false;
  }
  return true;
}

// FFmpeg's reader starts a cue at any line holding two times around "-->", blank line before
// it or not. A WORD JOINER (U+2060) inside each arrow keeps the line looking as the editor
// wrote it wherever it is shown, yet no reader finds the arrow in it; a plainer "->" would
// change what is shown and, made from a longer run of dashes, could form "-->" again.
std::string withoutArrows(std::string_view line) {
  constexpr std::string_view kArrow = "-->";
  constexpr std::string_view kJoinedArrow = "--\u2060>";
  std::string result;
  size_t begin = 0;
  for (size_t found; (found = line.find(kArrow, begin)) != std::string_view::npos;) {
    result.append(line.substr(begin, found - begin)).append(kJoinedArrow);
    begin = found + kArrow.size();
  }
  return result.append(line.substr(begin));
}

// A cue's text never ends its cue or starts another. Readers end a cue at a blank line, so
// blank lines inside the text become one line break and those around it go; FFmpeg's reader
// stops at a NUL and loses every later cue, so NULs go too.
std::string cueText(std::string_view text) {
  std::string kept(text);
  std::erase(kept, '\0');
  std::string result;
  for (auto line : textLines(kept)) {
    if (isBlank(line)) continue;
    if (!result.empty()) result += '\n';
    result += withoutArrows(line);
  }
  return result;
}

}  // namespace

void overrideRoots(std::optional<Roots> roots) {
  std::lock_guard lock(rootsMutex);
  testRoots = std::move(roots);
}

fs::path realHome() {
  if (auto roots = currentTestRoots()) return roots->realHome;
  return userHome();
}

fs::path temp() { return createdFolder(systemTemp() / "Brelvo"); }

fs::path kept() { return createdFolder(realHome() / "Movies" / "Brelvo"); }

void clearTemp() {
  fs::path folder;
  try {
    folder = temp();
  } catch (const fs::filesystem_error&) {
    return;  // No private temporary directory: nothing of ours to clear.
  }
  UniqueFd handle(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (handle) removeEntries(std::move(handle));
}

std::string safeName(std::optional<std::string_view> name, std::string_view fallback) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(name ? name->data() : "", name ? static_cast<int32_t>(name->size()) : 0));
  text = replaceAll(text, R"([/:\\*?"<>|\x{0000}-\x{001F}])");
  text = replaceAll(text, R"(\s+)");
  text = firstCharacters(trimSpaces(text), 80);
  if (text.isEmpty()) return std::string(fallback);
  std::string result;
  text.toUTF8String(result);
  return std::string(firstBytes(result, NAME_MAX));
}

std::string fittedName(std::string_view before, std::string_view stem, std::string_view after) {
  const size_t fixed = before.size() + after.size();
  const size_t room = fixed < NAME_MAX ? NAME_MAX - fixed : 0;
  return std::string(before).append(firstBytes(stem, room)).append(after);
}

fs::path unique(const fs::path& folder, std::string_view base, std::string_view ext) {
  std::string stem = oneEntryName(base);
  std::string suffix = "." + oneEntryName(ext);
  std::string name = fittedName("", stem, suffix);
  for (unsigned long n = 2; isTaken(folder, name); ++n) {
    name = fittedName("", stem, " " + std::to_string(n) + suffix);
  }
  return folder / name;
}

bool inside(const fs::path& folder, const fs::path& candidate) {
  std::string base = standardisedPath(folder).string();
  std::string path = standardisedPath(candidate).string();
  if (base.empty() || path.empty()) return false;
  return path.starts_with(base + "/");
}

std::string stamp(double seconds) {
  double t = seconds >= 0 ? seconds : 0;
  double scaled = t * 1000;
  // Past 2^63 milliseconds (about 292 million years, or infinity) the count stops growing.
  int64_t ms =
      scaled < kInt64Bound ? std::llround(scaled) : std::numeric_limits<int64_t>::max();
  char text[64];
  std::snprintf(text, sizeof text, "%02" PRId64 ":%02" PRId64 ":%02" PRId64 ",%03" PRId64,
                ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
  return text;
}

std::string srt(const std::vector<Cue>& cues) {
  std::string document;
  for (size_t index = 0; index < cues.size(); ++index) {
    const Cue& cue = cues[index];
    if (index > 0) document += "\n";
    document += std::to_string(index + 1) + "\n";
    document += stamp(cue.start) + " --> " + stamp(cue.end) + "\n";
    document += cueText(cue.text) + "\n";
  }
  return document;
}

}  // namespace bv::Files
