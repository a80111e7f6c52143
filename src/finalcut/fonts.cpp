/*
 * Looks up fonts in a fontconfig configuration by family, style or PostScript name, lists the
 * installed faces in a reader-friendly order, and tests whether a matched face can draw a given
 * text. Each public call first takes its own reference to the configuration and then reads face
 * patterns borrowed from its system and application sets. Lookups go through answers(), so only
 * faces that really carry the requested name are candidates. fontconfig then ranks just those
 * candidates. covers() reuses matched() to find the file, then picks among that file's faces
 * before checking its character set.
 */
#include "finalcut/fonts.h"

#include <unicode/coll.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>
#include <unordered_set>

#include "base/unique_handle.h"
#include "finalcut/face_file.h"

namespace bv::Fonts {
namespace {
namespace fs = std::filesystem;

using Config = UniqueHandle<FcConfig, FcConfigDestroy>;
using Pattern = UniqueHandle<FcPattern, FcPatternDestroy>;
using FontSet = UniqueHandle<FcFontSet, FcFontSetDestroy>;

// A collection's face index is the low 16 bits; the high bits number a variable font's instances.
constexpr int kFaceIndexMask = 0xFFFF;

// Gives the n-th value of the object, or nullopt past the last one. The string is copied out
// because the value belongs to the pattern.
std::optional<std::string> text(FcPattern* face, const char* object, int n = 0) {
  FcChar8* value = nullptr;
  if (FcPatternGetString(face, object, n, &value) != FcResultMatch || !value) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(value));
}

// An empty field counts as absent, so it never narrows a lookup.
std::optional<std::string> given(const std::optional<std::string>& name) {
  if (!name || name->empty()) return std::nullopt;
  return name;
}

bool sameIgnoringCase(const std::string& a, const std::string& b) {
  return FcStrCmpIgnoreCase(reinterpret_cast<const FcChar8*>(a.c_str()),
                            reinterpret_cast<const FcChar8*>(b.c_str())) == 0;
}

// Whether any of the face's values of the object (a face may carry its names in several
// languages) equals the name ignoring case.
bool anyValueIs(FcPattern* face, const char* object, const std::string& name) {
  // Walks the values from 0 until text() finds none, so a face with no values of the object never
  // matches.
  for (int n = 0;; ++n) {
    std::optional<std::string> value = text(face, object, n);
    if (!value) return false;
    if (sameIgnoringCase(*value, name)) return true;
  }
}

Entry entryOf(FcPattern* face, std::string postscript) {
  Entry entry;
  // A face without a family name is listed under its PostScript name, and one without a style as
  // "Regular".
  entry.family = text(face, FC_FAMILY).value_or(postscript);
  entry.style = text(face, FC_STYLE).value_or("Regular");
  entry.postscript = std::move(postscript);
  if (std::optional<std::string> file = text(face, FC_FILE)) entry.file = fs::path(*file);
  int index = 0;
  if (FcPatternGetInteger(face, FC_INDEX, 0, &index) == FcResultMatch) {
    // For example, an FC_INDEX of 0x10002 (instance 1 of face 2) gives index 2.
    entry.index = static_cast<std::uint32_t>(index & kFaceIndexMask);
  }
  return entry;
}

// A reference to the configuration for the length of one call, so a reload meanwhile cannot
// free the fonts being read.
Config held(FcConfig* config) { return Config(FcConfigReference(config)); }

// The configuration's faces, the system's before the application's, borrowed from it.
std::vector<FcPattern*> faces(FcConfig* config) {
  std::vector<FcPattern*> all;
  for (FcSetName set : {FcSetSystem, FcSetApplication}) {
    FcFontSet* fonts = FcConfigGetFonts(config, set);
    if (!fonts) continue;
    // The pointers stay owned by the configuration's sets and are valid only while the caller's
    // reference is held.
    all.insert(all.end(), fonts->fonts, fonts->fonts + fonts->nfont);
  }
  return all;
}

bool hasPostScriptName(FcPattern* face, const std::string& postscript) {
  return text(face, FC_POSTSCRIPT_NAME) == postscript;
}

bool isMember(FcPattern* face, const std::string& family, const std::optional<std::string>& style) {
  return anyValueIs(face, FC_FAMILY, family) && (!style || anyValueIs(face, FC_STYLE, *style));
}

// fontconfig compares names only up to a NUL, where one would read as another face's name.
bool holdsNul(const Name& name) {
  for (const std::optional<std::string>& part : {name.family, name.style, name.postscript}) {
    if (part && part->find('\0') != std::string::npos) return true;
  }
  return false;
}

// Every lookup starts here, so a name holding a NUL names no face at all.
bool answers(FcPattern* face, const Name& name) {
  // A PostScript match is enough on its own; otherwise the family must match and, when a style is
  // given, the style too.
  if (holdsNul(name)) return false;
  const std::optional<std::string> postscript = given(name.postscript);
  const std::optional<std::string> family = given(name.family);
  return (postscript && hasPostScriptName(face, *postscript)) ||
         (family && isMember(face, *family, given(name.style)));
}

Pattern request(const Name& name) {
  // Only the given fields go into the pattern, so fontconfig scores candidates on what was
  // actually asked for.
  Pattern pattern(FcPatternCreate());
  const std::pair<const char*, std::optional<std::string>> keys[] = {
      {FC_POSTSCRIPT_NAME, given(name.postscript)},
      {FC_FAMILY, given(name.family)},
      {FC_STYLE, given(name.style)}};
  for (const auto& [object, value] : keys) {
    if (value) {
      FcPatternAddString(pattern.get(), object, reinterpret_cast<const FcChar8*>(value->c_str()));
    }
  }
  return pattern;
}

// Among the faces that answer the name only, the one fontconfig prefers, so its fallback for a
// name nobody carries can never come back.
Pattern preferred(FcConfig* config, const Name& name) {
  FontSet candidates(FcFontSetCreate());
  for (FcPattern* face : faces(config)) {
    if (!answers(face, name)) continue;
    // The set destroys its patterns when it goes, so each borrowed face gets its own reference
    // first; if adding fails, that reference is dropped again.
    FcPatternReference(face);
    if (!FcFontSetAdd(candidates.get(), face)) FcPatternDestroy(face);
  }
  // With no answering face the lookup stops here, before fontconfig could offer a substitute.
  if (candidates->nfont == 0) return nullptr;
  Pattern pattern = request(name);
  // The substitutions fill in the defaults that matching scores against, and FcFontSetMatch then
  // chooses only within the candidate set.
  FcConfigSubstitute(config, pattern.get(), FcMatchPattern);
  FcDefaultSubstitute(pattern.get());
  FcFontSet* sets[] = {candidates.get()};
  FcResult result = FcResultNoMatch;
  return Pattern(FcFontSetMatch(config, sets, 1, pattern.get(), &result));
}

// matched() gives nothing for a name whose three fields are all empty.
bool hasAnyName(const Name& name) {
  return given(name.family) || given(name.style) || given(name.postscript);
}

// --- the listing's order

struct SortKey {
  std::string folded;
  std::string collated;
  std::string style;
};

std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  return text.toUTF8String(out);
}

// folded decides whether two families count as the same, collated orders different families, and
// style breaks ties among faces of one family.
SortKey sortKey(const Entry& entry, const icu::Collator* collator) {
  const icu::UnicodeString family = icu::UnicodeString::fromUTF8(entry.family);
  SortKey key;
  key.folded = utf8(icu::UnicodeString(family).foldCase());
  if (collator) {
    const int32_t size = collator->getSortKey(family, nullptr, 0);
    key.collated.resize(static_cast<std::size_t>(size));
    collator->getSortKey(family, reinterpret_cast<uint8_t*>(key.collated.data()), size);
  } else {
    // Without a collator the folded names still give one consistent order.
    key.collated = key.folded;
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  key.style = U_SUCCESS(status)
                  ? utf8(nfc->normalize(icu::UnicodeString::fromUTF8(entry.style), status))
                  : entry.style;
  // A failure inside normalize() keeps the raw style as well.
  if (U_FAILURE(status)) key.style = entry.style;
  return key;
}

// The user's language; the C locale names none, and gets the language-neutral order rather than
// ICU's reading of it as byte order.
icu::Locale collationLocale() {
  const icu::Locale& user = icu::Locale::getDefault();
  // The C locale reaches ICU with the POSIX variant, which is why that variant is the test here.
  return std::string_view(user.getVariant()) == "POSIX" ? icu::Locale::getRoot() : user;
}

// --- coverage

// The file's faces in the file's order.
std::vector<FcPattern*> facesOfFile(FcConfig* config, const std::string& file) {
  std::vector<FcPattern*> found;
  for (FcPattern* face : faces(config)) {
    if (text(face, FC_FILE) == file) found.push_back(face);
  }
  // Faces without an FC_INDEX sort as index 0; stable sorting keeps the configuration's order
  // among equal indices.
  std::stable_sort(found.begin(), found.end(), [](FcPattern* a, FcPattern* b) {
    int left = 0;
    int right = 0;
    FcPatternGetInteger(a, FC_INDEX, 0, &left);
    FcPatternGetInteger(b, FC_INDEX, 0, &right);
    return left < right;
  });
  return found;
}

// The caller guarantees candidates is not empty. The first face matching the PostScript name or
// the style wins; failing that, the face with the lowest index.
FcPattern* chosenFace(const std::vector<FcPattern*>& candidates, const Name& name) {
  const std::optional<std::string> postscript = given(name.postscript);
  const std::optional<std::string> style = given(name.style);
  for (FcPattern* face : candidates) {
    if ((postscript && hasPostScriptName(face, *postscript)) ||
        (style && anyValueIs(face, FC_STYLE, *style))) {
      return face;
    }
  }
  return candidates.front();
}

bool coversText(FcPattern* face, const std::string& text) {
  FcCharSet* chars = nullptr;
  if (FcPatternGetCharSet(face, FC_CHARSET, 0, &chars) != FcResultMatch || !chars) return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t at = 0; at < length;) {
    UChar32 point = 0;
    U8_NEXT(bytes, at, length, point);
    // Malformed UTF-8 counts as not covered, while an empty text is always covered.
    if (point < 0 || !FcCharSetHasChar(chars, static_cast<FcChar32>(point))) return false;
  }
  return true;
}

}  // namespace

void sortListing(std::vector<Entry>& entries) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(collationLocale(), status));
  if (U_FAILURE(status)) collator.reset();
  // At secondary strength case no longer separates families, but accents still do.
  if (collator) collator->setStrength(icu::Collator::SECONDARY);
  std::vector<std::pair<SortKey, Entry>> keyed;
  keyed.reserve(entries.size());
  for (Entry& entry : entries) keyed.emplace_back(sortKey(entry, collator.get()), std::move(entry));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    // Example: "arial" and "Arial" fold alike, so their entries are ordered by NFC style;
    // different families follow the collation key.
    if (a.first.folded != b.first.folded) return a.first.collated < b.first.collated;
    return a.first.style < b.first.style;
  });
  entries.clear();
  for (auto& [key, entry] : keyed) entries.push_back(std::move(entry));
}

std::vector<Entry> list(FcConfig* config) {
  Config hold = held(config);
  std::vector<Entry> entries;
  std::unordered_set<std::string> seen;
  for (FcPattern* face : faces(hold.get())) {
    std::optional<std::string> postscript = text(face, FC_POSTSCRIPT_NAME);
    // Faces without a PostScript name, or whose name starts with '.', are left out. A duplicate
    // name keeps its first face, so system faces win over application ones.
    if (!postscript || postscript->empty() || postscript->front() == '.') continue;
    if (!seen.insert(*postscript).second) continue;
    entries.push_back(entryOf(face, std::move(*postscript)));
  }
  sortListing(entries);
  return entries;
}

std::optional<Entry> matched(const Name& name, FcConfig* config) {
  if (!hasAnyName(name)) return std::nullopt;
  Config hold = held(config);
  Pattern face = preferred(hold.get(), name);
  if (!face) return std::nullopt;
  std::optional<std::string> postscript = text(face.get(), FC_POSTSCRIPT_NAME);
  // A matched face with no PostScript name yields an entry with an empty one.
  return entryOf(face.get(), postscript.value_or(""));
}

bool installed(const Name& name, FcConfig* config) {
  Config hold = held(config);
  const std::vector<FcPattern*> all = faces(hold.get());
  return std::any_of(all.begin(), all.end(),
                     [&](FcPattern* face) { return answers(face, name); });
}

Coverage covers(const Name& name, const std::string& text, FcConfig* config) {
  Config hold = held(config);
  std::optional<Entry> face = matched(name, hold.get());
  // An empty Coverage means no face was found; a found face reports true and then whether every
  // character is in its character set.
  if (!face || !face->file) return {};
  const std::vector<FcPattern*> candidates = facesOfFile(hold.get(), face->file->string());
  if (candidates.empty()) return {};
  return Coverage{true, coversText(chosenFace(candidates, name), text)};
}

std::optional<fs::path> faceFile(const Name& name, FcConfig* config) {
  std::optional<Entry> face = matched(name, config);
  if (!face || !face->file) return std::nullopt;
  // The matched face's file, index and PostScript name are handed to bv::faceFile.
  return bv::faceFile(*face->file, face->index, face->postscript);
}

}  // namespace bv::Fonts
