/*
 * Checks plistString, which reads the string under a key of a property list's top dictionary,
 * against XML and binary files made by the test helper and against bad files written as raw text.
 * Each case writes its file into a fresh temporary folder and compares the result with an optional
 * string. The result holds a value when the key is found. It is absent for a missing key, a value
 * that is not a string, a top level that is not a dictionary, a malformed or oversized file, or a
 * path that is not a readable file. The size and object bounds are tested from both sides.
 */
#include "base/plist_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/table/row_name.h"
#include "support/temp_folder.h"
#include "support/workspace/app_bundle.h"

namespace bv {
namespace {
namespace fs = std::filesystem;
using Entries = std::vector<std::pair<std::string, std::string>>;

// One table row: the pairs written into the top dictionary, in order, and whether the file is
// written in binary form.
struct Case {
  const char* name;
  Entries entries;
  bool binary;
  std::optional<std::string> want;  // the value of "Key"
};

// Writes count filler pairs k0=v0, k1=v1 and so on, then Key=found last, so the key is reached
// only after every filler. With count 2000 that is 2001 entries, or 4002 key and value objects;
// with 5000 it is 10002.
Entries manyEntries(int count) {
  Entries entries;
  for (int i = 0; i < count; ++i) entries.emplace_back("k" + std::to_string(i), "v" + std::to_string(i));
  entries.emplace_back("Key", "found");
  return entries;
}

// The size row puts Key first and then a 300 KiB value, so it can fail only on the file's size and
// not on a missing key.
const Case kCases[] = {
    {"xml", {{"Other", "x"}, {"Key", "value"}}, false, "value"},
    {"binary", {{"Key", "value"}, {"Other", "x"}}, true, "value"},
    {"empty string", {{"Key", ""}}, false, ""},
    {"no such key", {{"Other", "x"}}, true, std::nullopt},
    {"many entries", manyEntries(2000), true, "found"},
    // Past the object bound of binary files: each entry is two objects (a key and a value).
    {"binary with too many objects", manyEntries(5000), true, std::nullopt},
    {"xml past the size bound", {{"Key", "found"}, {"Pad", std::string(300 * 1024, 'a')}}, false,
     std::nullopt},
};

class PlistString : public ::testing::TestWithParam<Case> {};

TEST_P(PlistString, ReadsAStringOfTheTopDictionary) {
  test::TempFolder folder;
  fs::path file = folder / "file.plist";
  test::writeStringPlist(file, GetParam().entries, GetParam().binary);
  EXPECT_EQ(plistString(file, "Key"), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Files, PlistString, ::testing::ValuesIn(kCases), test::rowName<Case>);

// A dictionary holding Key and, beside it, arrays nested `depth` deep.
std::string deepXml(int depth) {
  // The opening and closing tags are built apart and joined with nothing between them, so depth 2
  // gives <array><array></array></array>. Each level adds 15 bytes, so 15000 levels come to about
  // 225 KB and 40000 levels to about 600 KB.
  std::string open, close;
  for (int i = 0; i < depth; ++i) open += "<array>", close += "</array>";
  return "<plist version=\"1.0\"><dict><key>Key</key><string>found</string><key>Deep</key>" +
         open + close + "</dict></plist>";
}

struct TextCase {
  const char* name;
  std::string text;
};

// Each text is written to the file exactly as given, so the binary rows hold the raw bplist00
// header and the filler bytes.
const TextCase kBadFiles[] = {
    {"empty", ""},
    {"not a property list", "Key = value"},
    {"cut short", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Key</key><str"},
    {"value not a string", "<plist version=\"1.0\"><dict><key>Key</key><integer>1</integer></dict></plist>"},
    {"top level an array", "<plist version=\"1.0\"><array><string>Key</string></array></plist>"},
    {"binary header only", "bplist00"},
    {"binary with a broken trailer", "bplist00" + std::string(40, '\xFF')},
    {"deep xml past the size bound", deepXml(40000)},
    // The library keeps the NUL and its own string read then stops the process.
    {"string holding a NUL",
     std::string("<plist version=\"1.0\"><dict><key>Key</key><string>https://a") + '\0' +
         "b</string></dict></plist>"},
};

class PlistStringOfABadFile : public ::testing::TestWithParam<TextCase> {};

TEST_P(PlistStringOfABadFile, IsAbsent) {
  test::TempFolder folder;
  fs::path file = folder / "file.plist";
  std::ofstream(file, std::ios::binary) << GetParam().text;
  EXPECT_EQ(plistString(file, "Key"), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Files, PlistStringOfABadFile, ::testing::ValuesIn(kBadFiles),
                         test::rowName<TextCase>);

TEST(PlistStringOfADeepFile, ReadsWithinTheSizeBound) {
  test::TempFolder folder;
  fs::path file = folder / "file.plist";
  std::ofstream(file, std::ios::binary) << deepXml(15000);
  EXPECT_EQ(plistString(file, "Key"), "found");
}

TEST(PlistStringOfNoFile, IsAbsent) {
  test::TempFolder folder;
  EXPECT_EQ(plistString(folder / "missing.plist", "Key"), std::nullopt);
  // A path that does not exist and a path that is a folder both read as absent.
  EXPECT_EQ(plistString(folder.path(), "Key"), std::nullopt);
}

}  // namespace
}  // namespace bv
