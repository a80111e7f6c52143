/*
 * Expands a map of typed texts into every name another application may ask for it by: the given
 * type, its X11 MIME-style name and, for plain text, the text/plain names. Entries only add, so a
 * name the page gave keeps the page's text.
 */
#include "panel/clipboard_types.h"

#include <array>

#include "base/ascii.h"

namespace bv {
namespace {

// The pasteboard's UTF-8 plain text, and plain text named as a MIME type.
constexpr std::array<std::string_view, 2> kPlainTextNames = {"public.utf8-plain-text", "text/plain"};

bool isPlainText(std::string_view type) {
  for (auto name : kPlainTextNames) {
    if (type == name) return true;
  }
  return false;
}

}  // namespace

// For example, "Text/HTML" becomes "text/html", and "Public.HTML" becomes
// "application/x-public.html".
std::string x11TypeName(std::string_view type) {
  std::string lower = asciiLowerCased(std::string(type));
  if (lower.find('/') != std::string::npos) return lower;
  return "application/x-" + lower;
}

TypedTexts plainTextTypes(const std::string& text) {
  return {{"text/plain;charset=utf-8", text}, {"text/plain", text}};
}

TypedTexts clipboardTypes(const TypedTexts& types) {
  TypedTexts all = types;
  for (const auto& [type, text] : types) {
    all.emplace(x11TypeName(type), text);
    if (isPlainText(type)) all.merge(plainTextTypes(text));
  }
  return all;
}

}  // namespace bv
