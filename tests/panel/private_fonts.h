// A fontconfig configuration of the test's own, made the process's current one for as long as
// the value lives, so the font commands see only the fonts copied into its folder: Lato Bold and
// Italic, DejaVu Sans, and a collection of Bebas Neue Regular and DejaVu Sans Oblique; and, when
// asked for, faces of any family and style: copies of Lato Bold that fontconfig is told, as it
// scans them, carry those names. Main thread only.
#pragma once

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/unique_handle.h"
#include "finalcut/font_collection.h"

namespace bv::test {

class PrivateFonts {
 public:
  struct Named {
    std::string family;
    std::string style;
  };

  explicit PrivateFonts(const std::filesystem::path& folder, const std::vector<Named>& named = {})
      : fonts_(folder / "fonts") {
    std::filesystem::create_directories(fonts_);
    for (const std::filesystem::path& font :
         {kDejaVuSans, kLatoBold, std::filesystem::path(kLatoBold).replace_filename(
                                      "Lato-Italic.ttf")}) {
      std::filesystem::copy_file(font, fonts_ / font.filename());
    }
    std::ofstream(fonts_ / "Pair.ttc", std::ios::binary)
        << collection({fontTables(kBebasNeue),
                       fontTables(std::filesystem::path(kDejaVuSans)
                                      .replace_filename("DejaVuSans-Oblique.ttf"))});
    Config config(FcConfigCreate());
    // A cache folder of its own, so scanning the fonts writes nothing outside the test's folder.
    std::string rules = "<fontconfig><cachedir>" + (folder / "cache").string() + "</cachedir>";
    for (size_t n = 0; n < named.size(); ++n) {
      std::filesystem::path copy = fonts_ / ("named-" + std::to_string(n) + ".ttf");
      std::filesystem::copy_file(kLatoBold, copy);
      rules += renamedAs(copy, named[n], "Named-" + std::to_string(n));
    }
    rules += "</fontconfig>";
    EXPECT_TRUE(FcConfigParseAndLoadFromMemory(
        config.get(), reinterpret_cast<const FcChar8*>(rules.c_str()), FcTrue));
    EXPECT_TRUE(
        FcConfigAppFontAddDir(config.get(), reinterpret_cast<const FcChar8*>(fonts_.c_str())));
    // Setting a configuration current releases the one current before: hold it to put it back.
    previous_.reset(FcConfigReference(nullptr));
    EXPECT_TRUE(FcConfigSetCurrent(config.get()));
  }
  ~PrivateFonts() { FcConfigSetCurrent(previous_.get()); }
  PrivateFonts(const PrivateFonts&) = delete;
  PrivateFonts& operator=(const PrivateFonts&) = delete;

  std::filesystem::path font(const std::string& name) const { return fonts_ / name; }

 private:
  using Config = UniqueHandle<FcConfig, FcConfigDestroy>;

  // A scan rule giving the file's face the names; the names are plain words, nothing to escape.
  static std::string renamedAs(const std::filesystem::path& file, const Named& name,
                               const std::string& postscript) {
    auto assign = [](const char* object, const std::string& value) {
      return std::string("<edit name=\"") + object + "\" mode=\"assign_replace\"><string>" +
             value + "</string></edit>";
    };
    return "<match target=\"scan\"><test name=\"file\"><string>" + file.string() +
           "</string></test>" + assign("family", name.family) + assign("style", name.style) +
           assign("postscriptname", postscript) + "</match>";
  }

  std::filesystem::path fonts_;
  Config previous_;
};

}  // namespace bv::test
