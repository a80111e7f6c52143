// The offer's content provider writes a type's bytes only when asked, and the drag image.
#include "panel/offer_provider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/main_queue.h"
#include "panel/drag_image.h"
#include "support/table/row_name.h"

namespace bv {
namespace {

using namespace std::chrono_literals;

const std::string kV11 = "com.apple.finalcutpro.xml.v1-11";
const std::string kText = "public.utf8-plain-text";

// One ask's outcome. done flips once the write's callback runs, ok holds what the finish call
// returned, and error is filled only when that call gave a GError.
struct Written {
  bool done = false;
  bool ok = false;
  std::string bytes;
  std::string error;
};

// Asks provider for one type, as a receiver does, and waits for the answer.
Written ask(GdkContentProvider* provider, const std::string& type) {
  Written result;
  // A resizable memory stream grows to hold whatever the provider writes, however long.
  GObjectPtr<GOutputStream> out(g_memory_output_stream_new_resizable());
  gdk_content_provider_write_mime_type_async(
      provider, type.c_str(), out.get(), G_PRIORITY_DEFAULT, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* r = static_cast<Written*>(data);
        GError* error = nullptr;
        r->ok = gdk_content_provider_write_mime_type_finish(GDK_CONTENT_PROVIDER(source), res, &error);
        if (error) {
          r->error = error->message;
          g_error_free(error);
        }
        r->done = true;
      },
      &result);
  // The callback only runs while the main loop is pumped, so this wait is what lets the write
  // happen at all.
  EXPECT_TRUE(pumpUntil([&] { return result.done; }, 5s));
  g_output_stream_close(out.get(), nullptr, nullptr);
  auto* memory = G_MEMORY_OUTPUT_STREAM(out.get());
  // The bytes are read even when the write failed, so a refused type yields an empty string.
  result.bytes.assign(static_cast<const char*>(g_memory_output_stream_get_data(memory)),
                      g_memory_output_stream_get_data_size(memory));
  return result;
}

std::vector<std::string> formatsOf(GdkContentProvider* provider) {
  // The caller owns a reference to these formats. The MIME type strings belong to them, so they
  // are copied into the vector before the unref.
  GdkContentFormats* formats = gdk_content_provider_ref_formats(provider);
  gsize count = 0;
  const char* const* types = gdk_content_formats_get_mime_types(formats, &count);
  std::vector<std::string> result(types, types + count);
  gdk_content_formats_unref(formats);
  // Sorting makes the comparison independent of the provider's order: "com.apple…" sorts before
  // "public…", so the expected list is {kV11, kText}.
  std::sort(result.begin(), result.end());
  return result;
}

class OfferProvider : public testing::Test {
 protected:
  std::vector<std::string> written;
  // The callback logs each type the provider is asked to write, in order, so the tests can tell
  // that writing happens only on demand.
  GObjectPtr<GdkContentProvider> provider = newOfferProvider(
      {{kV11, "<fcpxml version=\"1.11\">caf\xc3\xa9</fcpxml>"}, {kText, "Project"}},
      [this](const std::string& type) { written.push_back(type); });
};

TEST_F(OfferProvider, OffersEveryTypeAndWritesNoneBeforeAsked) {
  EXPECT_EQ(formatsOf(provider.get()), (std::vector<std::string>{kV11, kText}));
  EXPECT_TRUE(written.empty());
}

TEST_F(OfferProvider, WritesOnlyTheAskedTypeWithItsUtf8Bytes) {
  auto answer = ask(provider.get(), kV11);
  EXPECT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.bytes, "<fcpxml version=\"1.11\">caf\xc3\xa9</fcpxml>");
  EXPECT_EQ(written, std::vector<std::string>{kV11});

  // A second ask runs the writer again and logs a second write.
  answer = ask(provider.get(), kV11);
  EXPECT_EQ(answer.bytes, "<fcpxml version=\"1.11\">caf\xc3\xa9</fcpxml>");
  EXPECT_EQ(written, (std::vector<std::string>{kV11, kV11}));
}

TEST_F(OfferProvider, SuppliesNothingForATypeItDoesNotHold) {
  // A Final Cut Pro XML type the provider was never given, so the write fails and nothing is
  // logged.
  auto answer = ask(provider.get(), "com.apple.finalcutpro.xml.v1-7");
  EXPECT_FALSE(answer.ok);
  EXPECT_TRUE(answer.bytes.empty());
  EXPECT_TRUE(written.empty());
}

TEST_F(OfferProvider, WritesAnEmptyText) {
  auto empty = newOfferProvider({{kText, ""}});
  auto answer = ask(empty.get(), kText);
  EXPECT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.bytes, "");
}

std::vector<guchar> pixelsOf(GdkTexture* texture) {
  auto width = static_cast<size_t>(gdk_texture_get_width(texture));
  auto height = static_cast<size_t>(gdk_texture_get_height(texture));
  std::vector<guchar> pixels(width * height * 4);
  // Each row is width * 4 bytes, so the buffer is exactly width * height * 4.
  gdk_texture_download(texture, pixels.data(), width * 4);
  return pixels;
}

TEST(DragImage, EmptyLabelShowsBrelvo) {
  auto empty = dragImage("");
  auto named = dragImage("Brelvo");
  EXPECT_EQ(gdk_texture_get_width(empty.get()), gdk_texture_get_width(named.get()));
  EXPECT_EQ(gdk_texture_get_height(empty.get()), gdk_texture_get_height(named.get()));
  // An empty label draws the same picture as "Brelvo", pixel for pixel; any other text differs.
  EXPECT_EQ(pixelsOf(empty.get()), pixelsOf(named.get()));
  EXPECT_NE(pixelsOf(empty.get()), pixelsOf(dragImage("Other").get()));
}

TEST(DragImage, IsAVioletPillAroundTheText) {
  auto image = dragImage("A longer project name");
  int width = gdk_texture_get_width(image.get());
  int height = gdk_texture_get_height(image.get());
  EXPECT_GT(width, gdk_texture_get_width(dragImage("A").get()));
  EXPECT_GT(height, 12);
  auto pixels = pixelsOf(image.get());
  // Returns the four bytes of pixel (x, y) in the row-major buffer.
  auto at = [&](int x, int y) { return &pixels[static_cast<size_t>((y * width + x) * 4)]; };
  // Premultiplied BGRA: inside the pill left of the text, and a transparent corner.
  const guchar* inside = at(6, height / 2);
  // With alpha 0.95 each channel is premultiplied, e.g. blue 0.96 * 0.95 * 255 ≈ 232.6, green ≈
  // 75.1 and red ≈ 87.2, each within 2.
  EXPECT_NEAR(inside[0], 0.96 * 0.95 * 255, 2);
  EXPECT_NEAR(inside[1], 0.31 * 0.95 * 255, 2);
  EXPECT_NEAR(inside[2], 0.36 * 0.95 * 255, 2);
  EXPECT_NEAR(inside[3], 0.95 * 255, 2);
  // The top-left corner lies outside the pill and is fully transparent.
  EXPECT_EQ(at(0, 0)[3], 0);
}

// Every message GLib was given at warning level or worse, from any library, while this process
// runs. GLib takes one writer per process, so it is installed once.
std::vector<std::string>& problemsLogged() {
  static std::vector<std::string> logged;
  // A static local is initialized once, so however many tests call this, the writer is installed a
  // single time.
  static const bool installed = [] {
    g_log_set_writer_func(
        [](GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
          if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) {
            for (gsize i = 0; i < count; ++i) {
              // A negative length marks a NUL-terminated string value, the only form copied here.
              if (std::string_view(fields[i].key) == "MESSAGE" && fields[i].length < 0) {
                logged.emplace_back(static_cast<const char*>(fields[i].value));
              }
            }
          }
          // Messages still go on to GLib's default writer, so they print and behave as before.
          return g_log_writer_default(level, fields, count, nullptr);
        },
        nullptr, nullptr);
    return true;
  }();
  (void)installed;
  return logged;
}

std::string repeated(const std::string& piece, size_t times) {
  std::string text;
  // Reserving the final size up front avoids repeated regrowth for a hundred thousand pieces.
  text.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// Labels come from the page, so any text must give a picture a drag can show.
struct LabelCase {
  const char* name;
  std::string label;
};

const LabelCase kLabels[] = {
    {"a hundred thousand letters", std::string(100000, 'W')},
    {"a hundred thousand line breaks", "A" + std::string(100000, '\n') + "B"},
    {"a hundred thousand wide characters", repeated("\xe6\xbc\xa2", 100000)},
    {"a hundred thousand combining marks", "e" + repeated("\xcc\x81", 100000)},
    {"bytes that are not UTF-8", "Project \xff\xfe\xc3 name"},
};

// Lets googletest name a failing row by its name instead of printing its hundred-thousand-byte
// label.
void PrintTo(const LabelCase& c, std::ostream* os) { *os << c.name; }

class DragImageOf : public testing::TestWithParam<LabelCase> {};

TEST_P(DragImageOf, AnyLabelGivesAPillOfBoundedSize) {
  // The log is shared by the whole process, so it is emptied before each label.
  problemsLogged().clear();
  auto image = dragImage(GetParam().label);
  ASSERT_NE(image, nullptr);
  EXPECT_LE(gdk_texture_get_width(image.get()), kDragImageMaxWidth);
  EXPECT_GT(gdk_texture_get_width(image.get()), 24);
  // However many line breaks the label holds, the pill is no taller than twice a one-line label.
  EXPECT_LE(gdk_texture_get_height(image.get()), 2 * gdk_texture_get_height(dragImage("W").get()));
  EXPECT_EQ(problemsLogged(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Table, DragImageOf, testing::ValuesIn(kLabels), test::rowName<LabelCase>);

}  // namespace
}  // namespace bv
