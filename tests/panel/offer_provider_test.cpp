// The offer's content provider writes a type's bytes only when asked, and the drag image.
#include "panel/offer_provider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "base/main_queue.h"
#include "panel/drag_image.h"

namespace bv {
namespace {

using namespace std::chrono_literals;

const std::string kV11 = "com.apple.finalcutpro.xml.v1-11";
const std::string kText = "public.utf8-plain-text";

struct Written {
  bool done = false;
  bool ok = false;
  std::string bytes;
  std::string error;
};

// Asks provider for one type, as a receiver does, and waits for the answer.
Written ask(GdkContentProvider* provider, const std::string& type) {
  Written result;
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
  EXPECT_TRUE(pumpUntil([&] { return result.done; }, 5s));
  g_output_stream_close(out.get(), nullptr, nullptr);
  auto* memory = G_MEMORY_OUTPUT_STREAM(out.get());
  result.bytes.assign(static_cast<const char*>(g_memory_output_stream_get_data(memory)),
                      g_memory_output_stream_get_data_size(memory));
  return result;
}

std::vector<std::string> formatsOf(GdkContentProvider* provider) {
  GdkContentFormats* formats = gdk_content_provider_ref_formats(provider);
  gsize count = 0;
  const char* const* types = gdk_content_formats_get_mime_types(formats, &count);
  std::vector<std::string> result(types, types + count);
  gdk_content_formats_unref(formats);
  std::sort(result.begin(), result.end());
  return result;
}

class OfferProvider : public testing::Test {
 protected:
  std::vector<std::string> written;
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

  answer = ask(provider.get(), kV11);
  EXPECT_EQ(answer.bytes, "<fcpxml version=\"1.11\">caf\xc3\xa9</fcpxml>");
  EXPECT_EQ(written, (std::vector<std::string>{kV11, kV11}));
}

TEST_F(OfferProvider, SuppliesNothingForATypeItDoesNotHold) {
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
  gdk_texture_download(texture, pixels.data(), width * 4);
  return pixels;
}

TEST(DragImage, EmptyLabelShowsBrelvo) {
  auto empty = dragImage("");
  auto named = dragImage("Brelvo");
  EXPECT_EQ(gdk_texture_get_width(empty.get()), gdk_texture_get_width(named.get()));
  EXPECT_EQ(gdk_texture_get_height(empty.get()), gdk_texture_get_height(named.get()));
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
  auto at = [&](int x, int y) { return &pixels[static_cast<size_t>((y * width + x) * 4)]; };
  // Premultiplied BGRA: inside the pill left of the text, and a transparent corner.
  const guchar* inside = at(6, height / 2);
  EXPECT_NEAR(inside[0], 0.96 * 0.95 * 255, 2);
  EXPECT_NEAR(inside[1], 0.31 * 0.95 * 255, 2);
  EXPECT_NEAR(inside[2], 0.36 * 0.95 * 255, 2);
  EXPECT_NEAR(inside[3], 0.95 * 255, 2);
  EXPECT_EQ(at(0, 0)[3], 0);
}

}  // namespace
}  // namespace bv
