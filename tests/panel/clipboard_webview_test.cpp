// The clipboard as other applications see it: after "app:copyText" and "fcp:copy" from the
// sample page, a separate X client (xclip) pastes what the panel copied, small and large (GTK
// sends anything past 256 KiB in pieces), and the panel goes on answering.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/process_runner.h"
#include "base/run_until_done.h"
#include "panel_page_support.h"
#include "support/hang_watch.h"
#include "support/table/row_name.h"

namespace bv {
namespace {

using namespace std::chrono_literals;

const std::string kV11 = "com.apple.finalcutpro.xml.v1-11";
const std::string kText = "public.utf8-plain-text";

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

// size bytes of UTF-8 text holding multi-byte characters, cut on a character boundary and
// made up to size with ASCII.
std::string textOf(std::size_t size) {
  constexpr std::string_view kLine = "Caf\xc3\xa9 \xe2\x80\x94 take 2, <clip/> \xe2\x9c\x93\n";
  std::string text;
  text.reserve(size);
  while (text.size() + kLine.size() <= size) text += kLine;
  text.append(size - text.size(), 'x');
  return text;
}

json copiedText(const std::string& text) { return {{"text", text}}; }
json copiedXml(const std::string& text) { return {{"types", {{kV11, text}, {kText, "Project"}}}}; }
json copiedPlainText(const std::string& text) {
  return {{"types", {{kV11, "<fcpxml/>"}, {kText, text}}}};
}

Task<ProcessOutput> xclip(std::vector<std::string> arguments) {
  co_return co_await runProcess("xclip", std::move(arguments));
}

// What another X client gets when it pastes the clipboard as target. The main loop runs
// meanwhile, since it is what serves the clipboard.
ProcessOutput pastedElsewhere(const std::string& target) {
  return runUntilDone(xclip({"-o", "-selection", "clipboard", "-t", target}), 60s);
}

// Where two texts first differ, for a failure message that does not print megabytes.
std::string firstDifference(const std::string& got, const std::string& want) {
  auto [at, unused] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  auto offset = static_cast<std::size_t>(at - got.begin());
  return "got " + std::to_string(got.size()) + " bytes, want " + std::to_string(want.size()) +
         "; first difference at byte " + std::to_string(offset) + ": \"" +
         got.substr(offset, 40) + "\"";
}

struct PasteCase {
  const char* name;
  const char* command;
  json (*args)(const std::string& text);
  std::size_t size;
  const char* target;  // what the other client asks for
};

void PrintTo(const PasteCase& c, std::ostream* os) { *os << c.name; }

const char* const kXmlTarget = "application/x-com.apple.finalcutpro.xml.v1-11";

const PasteCase kPastes[] = {
    {"copied text 10 KB", "app:copyText", copiedText, 10 * kKiB, "UTF8_STRING"},
    {"copied text 400 KB", "app:copyText", copiedText, 400 * kKiB, "UTF8_STRING"},
    {"copied text 3 MB", "app:copyText", copiedText, 3 * kMiB, "UTF8_STRING"},
    {"copied text as MIME text 400 KB", "app:copyText", copiedText, 400 * kKiB,
     "text/plain;charset=utf-8"},
    {"copied FCPXML 10 KB", "fcp:copy", copiedXml, 10 * kKiB, kXmlTarget},
    {"copied FCPXML 400 KB", "fcp:copy", copiedXml, 400 * kKiB, kXmlTarget},
    {"copied FCPXML 3 MB", "fcp:copy", copiedXml, 3 * kMiB, kXmlTarget},
    {"plain text of a copy 10 KB", "fcp:copy", copiedPlainText, 10 * kKiB, "UTF8_STRING"},
    {"plain text of a copy 3 MB", "fcp:copy", copiedPlainText, 3 * kMiB, "UTF8_STRING"},
    {"plain text of a copy as MIME text 400 KB", "fcp:copy", copiedPlainText, 400 * kKiB,
     "text/plain;charset=utf-8"},
};

class PastedElsewhere : public test::PanelPage, public ::testing::WithParamInterface<PasteCase> {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(open()); }
};

json ok(const json& data) { return {{"ok", true}, {"data", data}}; }

TEST_P(PastedElsewhere, AnotherXClientGetsEveryByteAndThePanelAnswersOn) {
  const PasteCase& c = GetParam();
  const std::string text = textOf(c.size);
  // A panel stuck while serving the clipboard cannot fail the test by itself.
  test::HangWatch watch(c.name, 180s);
  ASSERT_EQ(call(c.command, c.args(text)), ok(true));

  ProcessOutput pasted = pastedElsewhere(c.target);
  EXPECT_EQ(pasted.status, 0) << pasted.output.substr(0, 200);
  EXPECT_TRUE(pasted.output == text) << firstDifference(pasted.output, text);
  EXPECT_EQ(call("app:front"), ok(true));
}

INSTANTIATE_TEST_SUITE_P(Table, PastedElsewhere, ::testing::ValuesIn(kPastes),
                         test::rowName<PasteCase>);

}  // namespace
}  // namespace bv
