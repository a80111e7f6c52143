// The names the panel's copies go out under, for readers in this process and for X clients.
#include "panel/clipboard_types.h"

#include <gtest/gtest.h>

#include "support/table/row_name.h"

namespace bv {
namespace {

// A source type and the name an X client should see it under.
struct NameCase {
  const char* name;
  const char* type;
  const char* x11Name;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

// An identifier that is not a MIME type gets "application/x-" in front and is lower-cased; a MIME
// type is only lower-cased, with any parameter kept.
const NameCase kNames[] = {
    {"pasteboard identifier", "com.apple.finalcutpro.xml.v1-11",
     "application/x-com.apple.finalcutpro.xml.v1-11"},
    {"identifier in capitals", "NSStringPboardType", "application/x-nsstringpboardtype"},
    {"MIME type", "text/html", "text/html"},
    {"MIME type with a parameter", "text/plain;charset=utf-8", "text/plain;charset=utf-8"},
    {"MIME type in capitals", "Text/HTML", "text/html"},
};

class X11TypeName : public ::testing::TestWithParam<NameCase> {};

TEST_P(X11TypeName, IsALowerCaseMimeType) {
  // x11TypeName maps one type name; the table above gives its expected result for each kind of
  // name.
  EXPECT_EQ(x11TypeName(GetParam().type), GetParam().x11Name);
}

INSTANTIATE_TEST_SUITE_P(Table, X11TypeName, ::testing::ValuesIn(kNames), test::rowName<NameCase>);

struct TypesCase {
  const char* name;
  // given is what the page hands over; offered is the whole list expected back, in order.
  TypedTexts given;
  TypedTexts offered;
};

void PrintTo(const TypesCase& c, std::ostream* os) { *os << c.name; }

// Each given type is followed by its lower-case X name when that differs, and plain text also goes
// out as text/plain;charset=utf-8 and text/plain. A name the page gave itself keeps its text and
// is not repeated, so derived text only fills text/plain; nothing gives nothing.
const TypesCase kTypes[] = {
    {"FCPXML and plain text",
     {{"com.apple.finalcutpro.xml.v1-11", "<fcpxml/>"}, {"public.utf8-plain-text", "Project"}},
     {{"com.apple.finalcutpro.xml.v1-11", "<fcpxml/>"},
      {"application/x-com.apple.finalcutpro.xml.v1-11", "<fcpxml/>"},
      {"public.utf8-plain-text", "Project"},
      {"application/x-public.utf8-plain-text", "Project"},
      {"text/plain;charset=utf-8", "Project"},
      {"text/plain", "Project"}}},
    {"MIME types stay as they are", {{"text/html", "<b>x</b>"}}, {{"text/html", "<b>x</b>"}}},
    {"text/plain is plain text", {{"text/plain", "a"}},
     {{"text/plain", "a"}, {"text/plain;charset=utf-8", "a"}}},
    {"a name the page gave keeps its text",
     {{"public.utf8-plain-text", "derived"}, {"text/plain;charset=utf-8", "given"},
      {"application/x-public.utf8-plain-text", "given too"}},
     {{"public.utf8-plain-text", "derived"},
      {"text/plain;charset=utf-8", "given"},
      {"application/x-public.utf8-plain-text", "given too"},
      {"text/plain", "derived"}}},
    {"a MIME type in capitals also in lower case", {{"Text/HTML", "x"}},
     {{"Text/HTML", "x"}, {"text/html", "x"}}},
    {"nothing", {}, {}},
};

class ClipboardTypes : public ::testing::TestWithParam<TypesCase> {};

TEST_P(ClipboardTypes, OfferEveryTypeUnderANameXClientsCanConvert) {
  EXPECT_EQ(clipboardTypes(GetParam().given), GetParam().offered);
}

INSTANTIATE_TEST_SUITE_P(Table, ClipboardTypes, ::testing::ValuesIn(kTypes), test::rowName<TypesCase>);

TEST(PlainTextTypes, AreTheMimeTypesTextIsAskedFor) {
  // The charset-qualified type comes first, and the text's bytes pass unchanged.
  EXPECT_EQ(plainTextTypes("caf\xc3\xa9"),
            (TypedTexts{{"text/plain;charset=utf-8", "caf\xc3\xa9"}, {"text/plain", "caf\xc3\xa9"}}));
}

}  // namespace
}  // namespace bv
