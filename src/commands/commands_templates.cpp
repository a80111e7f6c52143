#include "commands/commands_templates.h"

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "base/bundle.h"
#include "base/pending.h"
#include "commands/command_panel.h"
#include "finalcut/fonts.h"
#include "panel/bridge.h"
#include "panel/panel_controller.h"

namespace bv {
namespace {

// The fonts the titles are set in, as family and style, in the order their absence is reported.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTitleFonts = {{
    {"Luckiest Guy", "Regular"},
    {"Shrikhand", "Regular"},
    {"Montserrat", "Bold"},
    {"Bangers", "Regular"},
    {"Bebas Neue", "Regular"},
    {"Caveat", "Bold"},
    {"Poppins", "Bold"},
    {"Lato", "Bold"},
    {"Komika Axis", "Regular"},
    {"Archivo SemiExpanded", "ExtraBold"},
    {"Archivo Expanded", "Black Italic"},
    {"Anton", "Regular"},
}};

// Copying the templates blocks on the disk: never on the main thread.
Task<json> templates(TemplatesSetup setup, Args) {
  std::string version = PanelController::appVersion();
  auto install = [setup = std::move(setup), version = std::move(version)] {
    return Templates::status(version, setup.places(), *setup.workspace).json();
  };
  co_return co_await onBackground(std::move(install));
}

// Looked up by family and style only: a face of the font under another style name is missing.
json missingTitleFonts() {
  json missing = json::array();
  for (const auto& [family, style] : kTitleFonts) {
    Fonts::Name name{std::string(family), std::string(style), std::nullopt};
    if (!Fonts::installed(name)) missing.push_back(std::string(family) + " " + std::string(style));
  }
  return missing;
}

Task<json> fontStatus(Args) {
  json missing = missingTitleFonts();
  co_return json{{"ok", missing.empty()}, {"missing", std::move(missing)}};
}

}  // namespace

Templates::Places TemplatesSetup::runningPlaces() {
  return {Templates::bundledIn(Bundle::main().resources()), Templates::processHome()};
}

void registerTemplatesCommands(Bridge& bridge, std::shared_ptr<CommandPanel> panel,
                               TemplatesSetup setup) {
  if (!setup.workspace) setup.workspace = panel->workspace();
  bridge.add("fcp:templates", [setup](Args a) { return templates(setup, std::move(a)); });
  bridge.add("fonts:status", fontStatus);
}

}  // namespace bv
