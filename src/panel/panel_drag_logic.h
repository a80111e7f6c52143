// What the panel's web view does with drags: which drags it takes, which data of a drop wins,
// what a drop hands over, when a drag is refused, the hover state and the armed offer.
// No GTK here: the view's glue describes each drag through DragData. Main thread only,
// except readDocument, which blocks and belongs on the background pool.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bv_error.h"

namespace bv {

// One FCPXML document handed to the panel.
struct PanelDrop {
  std::string xml;
  std::string type;    // the pasteboard type it came from, or "file"
  std::string source;  // "finalcut" for a pasteboard drop, "file" for a document from disk
  std::optional<std::string> fileName;  // the dropped file's or bundle's name

  bool operator==(const PanelDrop&) const = default;
};

// Data the page prepared for one drag out of the panel, or for the clipboard.
struct PanelOffer {
  std::map<std::string, std::string> types;  // pasteboard type (used as MIME type) to text
  std::string label;                         // the text of the drag image

  bool operator==(const PanelOffer&) const = default;
};

// Final Cut Pro's XML pasteboard types, newest first; the first one a drag offers wins.
const std::vector<std::string>& fcpxmlTypes();

// A drop is held whole in memory, and again by the scheme server for the page; no real
// project comes near this many bytes, so a document or dragged text past it is refused.
inline constexpr std::uintmax_t kMaxDropBytes = std::uintmax_t{64} << 20;
// The refusal of a document or dragged text past kMaxDropBytes, with the reason the editor sees.
BVError dropTooLarge();

// The MIME type under which file managers offer dragged files.
inline constexpr std::string_view kUriListType = "text/uri-list";

// A drag over the view, as the glue reads it.
class DragData {
 public:
  virtual ~DragData() = default;
  // Started by a panel view of this process.
  virtual bool fromPanel() const = 0;
  virtual bool offers(std::string_view mimeType) const = 0;
  // The drag's text/uri-list once it has been read; none before that or when it has none.
  virtual std::optional<std::string> uriList() const = 0;
};

// Which file of a drag holds the document, and the name the drop reports.
struct XmlFile {
  std::string path;      // the dropped file or bundle
  std::string fileName;  // its last path component

  bool operator==(const XmlFile&) const = default;
};

// The first file URI of a text/uri-list whose extension, in any case, is fcpxml or fcpxmld.
std::optional<XmlFile> xmlFileIn(std::string_view uriList);

// The file that holds the text: the path itself, or Info.fcpxml inside an fcpxmld bundle.
std::string documentPath(const std::string& path);

// The whole file as text; none when it cannot be read (missing, a folder) or is not UTF-8.
// Throws dropTooLarge() when it holds more than kMaxDropBytes.
std::optional<std::string> readUtf8File(const std::string& path);

// Blocking: the drop a dropped file or bundle makes; none when its document is unreadable.
// Throws dropTooLarge() when the document holds more than kMaxDropBytes.
std::optional<PanelDrop> readDocument(const XmlFile& file);

// The drop a pasteboard type's bytes make; none when they are empty or not UTF-8.
std::optional<PanelDrop> pasteboardDrop(const std::string& type, std::string bytes);

class PanelDragLogic {
 public:
  // What the view answers for a drag event.
  enum class Answer {
    Pass,    // not ours: the web view's own handling decides
    Refuse,  // ours to answer, and the answer is no
    Copy,    // ours, and it will be copied
  };

  // What a drop turns into.
  struct Plan {
    enum class Kind { Pass, Refuse, Pasteboard, File } kind = Kind::Pass;
    std::string type;  // Pasteboard: the type to read
    XmlFile file;      // File: the file to read
  };

  // hoverChanged: called with true when an acceptable drag starts hovering, false when it stops.
  explicit PanelDragLogic(std::function<void(bool)> hoverChanged);

  // Whether the drag should be followed at all: it may be ours, or must be refused.
  static bool worthFollowing(const DragData& drag);
  // Whether the drag is ours only if its file list, still unread, names an FCPXML document.
  static bool needsFileList(const DragData& drag);
  // A drag of FCPXML: one of fcpxmlTypes, or a file list naming an FCPXML document.
  static bool ours(const DragData& drag);

  Answer entered(const DragData& drag);
  Answer updated(const DragData& drag) const;
  void exited();
  // Ends any hover first, then says what the drop becomes.
  Plan performed(const DragData& drag);

  bool hovering() const { return hovering_; }

  // The offer the next mouse drag carries; none disarms.
  void arm(std::optional<PanelOffer> offer) { armed_ = std::move(offer); }
  // A mouse button went up: an armed offer is not carried by any later drag.
  void mouseUp() { armed_.reset(); }
  // A mouse drag starts: it takes the armed offer, which serves this one drag only.
  std::optional<PanelOffer> takeArmed();
  bool armed() const { return armed_.has_value(); }

 private:
  void setHovering(bool on);

  std::function<void(bool)> hoverChanged_;
  bool hovering_ = false;
  std::optional<PanelOffer> armed_;
};

}  // namespace bv
