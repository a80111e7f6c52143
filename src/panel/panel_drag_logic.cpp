/*
 * Turns a drag into at most one FCPXML drop. A dragged text/uri-list yields the first local file
 * or bundle with an fcpxml or fcpxmld extension, whose document is read with a size bound and a
 * UTF-8 check, while pasteboard bytes become drops directly. PanelDragLogic answers each drag
 * phase from DragData alone: drags a panel started are refused, and an offered FCPXML pasteboard
 * type, newest first, wins over a file list. Hover is reported only when it flips, and the armed
 * offer is taken once.
 */
#include "panel/panel_drag_logic.h"

#include <glib.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/file_text.h"
#include "base/ascii.h"
#include "base/glib_ptr.h"

namespace bv {
namespace {

// A path ending in a separator has an empty filename, so "/a/Show.fcpxmld/" falls back to its
// parent and gives "Show.fcpxmld".
std::filesystem::path lastComponent(const std::filesystem::path& path) {
  return path.has_filename() ? path.filename() : path.parent_path().filename();
}

std::string lowerExtension(const std::filesystem::path& path) {
  return asciiLowerCased(path.extension().string());
}

// Checks exactly size bytes, not up to the first NUL.
bool isUtf8(const std::string& text) {
  return g_utf8_validate_len(text.data(), text.size(), nullptr);
}

// A text/uri-list: one URI per line, lines ending in CRLF (LF accepted), '#' lines are comments.
std::vector<std::string> urisOf(std::string_view list) {
  std::vector<std::string> uris;
  while (!list.empty()) {
    auto end = list.find('\n');
    std::string_view line = list.substr(0, end);
    // A last line with no newline is taken whole, and the loop then ends.
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (!line.empty() && line.front() != '#') uris.emplace_back(line);
  }
  return uris;
}

// The local path of a file URI; none for any other scheme or a URI with a remote host, whose
// path would otherwise name some unrelated file on this machine.
std::optional<std::string> filePath(const std::string& uri) {
  char* host = nullptr;
  // host is owned by hostName from here on, including when path comes back null for a non-file
  // URI.
  GCharPtr path(g_filename_from_uri(uri.c_str(), &host, nullptr));
  GCharPtr hostName(host);
  if (!path) return std::nullopt;
  if (hostName && g_ascii_strcasecmp(hostName.get(), "localhost") != 0) return std::nullopt;
  return std::string(path.get());
}

}  // namespace

const std::vector<std::string>& fcpxmlTypes() {
  // offeredFcpxmlType walks this order, so a drag offering v1-10 and v1-13 is read as v1-13.
  static const std::vector<std::string> types = {
      "com.apple.finalcutpro.xml.v1-14", "com.apple.finalcutpro.xml.v1-13",
      "com.apple.finalcutpro.xml.v1-12", "com.apple.finalcutpro.xml.v1-11",
      "com.apple.finalcutpro.xml.v1-10", "com.apple.finalcutpro.xml.v1-9",
      "com.apple.finalcutpro.xml.v1-8",  "com.apple.finalcutpro.xml",
  };
  return types;
}

std::optional<XmlFile> xmlFileIn(std::string_view uriList) {
  for (const auto& uri : urisOf(uriList)) {
    auto path = filePath(uri);
    // A non-file or remote URI is skipped, and later lines are still tried.
    if (!path) continue;
    // A bundle dragged as "Show.fcpxmld/" still has its own name.
    auto name = lastComponent(*path);
    auto extension = lowerExtension(name);
    // The extension is lowercased, so "Cut.FCPXML" matches too.
    if (extension == ".fcpxml" || extension == ".fcpxmld") return XmlFile{*path, name.string()};
  }
  return std::nullopt;
}

std::string documentPath(const std::string& path) {
  if (lowerExtension(lastComponent(path)) == ".fcpxmld") {
    // "Show.fcpxmld" becomes "Show.fcpxmld/Info.fcpxml".
    return (std::filesystem::path(path) / "Info.fcpxml").string();
  }
  return path;
}

BVError dropTooLarge() {
  return BVError(code::kReadFailed,
                 "That project is larger than 64 MB, more than Brelvo can read.");
}

std::optional<std::string> readUtf8File(const std::string& path) {
  std::error_code error;
  // The error_code overloads keep a missing path or a folder from throwing, so it gives none.
  if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  // When the size can't be read, no refusal is thrown here, and only the bounded read limits the
  // text.
  if (!error && size > kMaxDropBytes) throw dropTooLarge();
  // Bounded as well, for a file that grows while it is read.
  auto text = readWholeFile(path, kMaxDropBytes);
  if (!text || !isUtf8(*text)) return std::nullopt;
  return text;
}

std::optional<PanelDrop> readDocument(const XmlFile& file) {
  auto text = readUtf8File(documentPath(file.path));
  if (!text) return std::nullopt;
  // An empty document is handed over too; only unreadable ones are refused.
  return PanelDrop{std::move(*text), "file", "file", file.fileName};
}

std::optional<PanelDrop> pasteboardDrop(const std::string& type, std::string bytes) {
  // Unlike a file, empty pasteboard bytes make no drop.
  if (bytes.empty() || !isUtf8(bytes)) return std::nullopt;
  return PanelDrop{std::move(bytes), type, "finalcut", std::nullopt};
}

PanelDragLogic::PanelDragLogic(std::function<void(bool)> hoverChanged)
    : hoverChanged_(std::move(hoverChanged)) {}

namespace {

std::optional<std::string> offeredFcpxmlType(const DragData& drag) {
  for (const auto& type : fcpxmlTypes()) {
    if (drag.offers(type)) return type;
  }
  return std::nullopt;
}

std::optional<XmlFile> xmlFileOf(const DragData& drag) {
  if (!drag.offers(kUriListType)) return std::nullopt;
  auto list = drag.uriList();
  return list ? xmlFileIn(*list) : std::nullopt;
}

}  // namespace

bool PanelDragLogic::worthFollowing(const DragData& drag) {
  // A file list is followed before it is read, since only its contents show whether it is ours.
  return drag.fromPanel() || offeredFcpxmlType(drag) || drag.offers(kUriListType);
}

bool PanelDragLogic::needsFileList(const DragData& drag) {
  // True only when the unread list is the sole way the drag could be ours; a pasteboard type
  // decides without it.
  return !drag.fromPanel() && !offeredFcpxmlType(drag) && drag.offers(kUriListType) &&
         !drag.uriList();
}

bool PanelDragLogic::ours(const DragData& drag) {
  return offeredFcpxmlType(drag) || xmlFileOf(drag);
}

PanelDragLogic::Answer PanelDragLogic::entered(const DragData& drag) {
  // A refused drag starts no hover.
  if (drag.fromPanel()) return Answer::Refuse;
  if (!ours(drag)) return Answer::Pass;
  setHovering(true);
  return Answer::Copy;
}

PanelDragLogic::Answer PanelDragLogic::updated(const DragData& drag) const {
  if (drag.fromPanel()) return Answer::Refuse;
  return ours(drag) ? Answer::Copy : Answer::Pass;
}

void PanelDragLogic::exited() { setHovering(false); }

PanelDragLogic::Plan PanelDragLogic::performed(const DragData& drag) {
  setHovering(false);
  // Hover has already ended, so even a refused or passed drop clears it.
  if (drag.fromPanel()) return {Plan::Kind::Refuse, {}, {}};
  if (auto type = offeredFcpxmlType(drag)) return {Plan::Kind::Pasteboard, *type, {}};
  if (auto file = xmlFileOf(drag)) return {Plan::Kind::File, {}, *file};
  // The default Plan is Pass, with an empty type and file.
  return {};
}

std::optional<PanelOffer> PanelDragLogic::takeArmed() {
  // The offer is moved out and armed_ left empty, so a second drag finds none.
  return std::exchange(armed_, std::nullopt);
}

void PanelDragLogic::setHovering(bool on) {
  // Setting the same state again does not call hoverChanged_ again.
  if (hovering_ == on) return;
  hovering_ = on;
  if (hoverChanged_) hoverChanged_(on);
}

}  // namespace bv
