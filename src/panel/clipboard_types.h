// The names under which the panel's texts go on the clipboard and out in drags, so that other
// applications can paste or drop them. GTK's X11 selections, the clipboard's and a drag's,
// convert a request only for a MIME type the content offers (they lower-case the name asked
// for, and refuse a name without a '/'), and derive the X text targets (UTF8_STRING, STRING,
// TEXT, COMPOUND_TEXT) from text/plain;charset=utf-8 alone.
// Pure logic; any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace bv {

// Pasteboard type (or MIME type) to text.
using TypedTexts = std::map<std::string, std::string>;

// The name another X client asks for a type by: a MIME type lower-cased; any other name (a
// pasteboard identifier such as "com.apple.finalcutpro.xml") lower-cased under "application/x-".
std::string x11TypeName(std::string_view type);

// Plain text under the MIME types that text is asked for by.
TypedTexts plainTextTypes(const std::string& text);

// Every type under its own name, for readers in this process, and under its X11 name; the text
// of a plain-text type also as plain text. A name the page gave keeps the page's text.
TypedTexts clipboardTypes(const TypedTexts& types);

}  // namespace bv
