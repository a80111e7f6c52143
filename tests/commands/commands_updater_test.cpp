// "updater:setBusy" through a real Bridge once the panel controller is gone, and the order in
// which the font, template and updater areas register their commands.
#include "commands/commands_updater.h"

#include <gtest/gtest.h>

#include "commands/commands_fonts.h"
#include "commands/commands_templates.h"
#include "commands/standalone_panel.h"
#include "panel/command_calls.h"
#include "support/table/row_name.h"

namespace bv {
namespace {

// One row: a printed name and the arguments sent to updater:setBusy.
struct BusyCase {
  const char* name;
  json args;
};

void PrintTo(const BusyCase& c, std::ostream* os) { *os << c.name; }

// Covers true, false, a missing flag and a flag given as text; every row expects the same answer.
const BusyCase kBusy[] = {
    {"busy", {{"busy", true}}},
    {"not_busy", {{"busy", false}}},
    {"without_busy", json::object()},
    {"busy_as_text", {{"busy", "true"}}},
};

class SetBusyWithoutPanel : public ::testing::TestWithParam<BusyCase> {};

TEST_P(SetBusyWithoutPanel, AnswersTrueAndSetsNothing) {
  test::CommandCalls page;
  registerUpdaterCommands(*page.bridge, test::gonePanel());
  // Once the panel is gone, every row is answered true and nothing is set.
  EXPECT_EQ(page.call("updater:setBusy", GetParam().args), test::answered(true));
}

INSTANTIATE_TEST_SUITE_P(Table, SetBusyWithoutPanel, ::testing::ValuesIn(kBusy),
                         test::rowName<BusyCase>);

TEST(CommandAreasOrder, FontsTemplatesAndUpdaterRegisterInTheTablesOrder) {
  std::shared_ptr<Bridge> bridge = Bridge::create();
  registerFontsCommands(*bridge, test::gonePanel());
  registerTemplatesCommands(*bridge, test::gonePanel());
  registerUpdaterCommands(*bridge, test::gonePanel());
  // registrationOrder lists the names in the order the three register calls added them: the four
  // fonts commands, then the two templates commands, then the updater's.
  EXPECT_EQ(bridge->registrationOrder(),
            (std::vector<std::string>{"fonts:list", "fonts:file", "fonts:covers", "fonts:check",
                                      "fcp:templates", "fonts:status", "updater:setBusy"}));
}

}  // namespace
}  // namespace bv
