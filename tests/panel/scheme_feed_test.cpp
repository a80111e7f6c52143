// How a "bvpanel" answer's body reaches WebKit: in small pieces read ahead on the background pool,
// never further ahead of the page's process than the window, and through the GInputStream that
// WebKit reads.
#include "panel/scheme_feed.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <filesystem>

#include "base/glib_ptr.h"
#include "base/unique_fd.h"
#include "panel/scheme_webkit.h"
#include "scheme_test_support.h"

namespace bv {
namespace {

using test::ScratchFolder;

// Every byte tells its position, so a wrong offset shows.
std::string patterned(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) % 256);
  return bytes;
}

// A head in memory and the rest from a file, as the server builds a file's answer.
SchemeBody fileBody(const ScratchFolder& scratch, const std::string& bytes, size_t head) {
  auto file = scratch.write("body.bin", bytes);
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw std::runtime_error("cannot open " + file.string());
  head = std::min(head, bytes.size());
  return SchemeBody(bytes.substr(0, head), std::move(fd), static_cast<int64_t>(head),
                    static_cast<int64_t>(bytes.size() - head));
}

// Confirmations held until the test answers them, oldest first.
struct HeldConfirmations {
  std::deque<std::function<void()>> waiting;

  SchemeFeed::Confirm confirm() {
    return [this](std::function<void()> confirmed) { waiting.push_back(std::move(confirmed)); };
  }
  void answerOldest() {
    auto confirmed = std::move(waiting.front());
    waiting.pop_front();
    confirmed();
  }
};

struct Reader {
  explicit Reader(std::shared_ptr<SchemeFeed> fed) : feed(std::move(fed)) {}

  std::shared_ptr<SchemeFeed> feed;
  std::string received;
  std::vector<size_t> pieces;
  std::optional<std::string> error;
  bool ended = false;
  bool waiting = false;
  std::vector<char> buffer = std::vector<char>(8192);

  // Starts one read; true when it was answered before read() returned.
  bool readOnce() {
    waiting = true;
    feed->read(buffer, [this](SchemeFeed::Piece piece) {
      waiting = false;
      if (piece.error) error = piece.error;
      if (piece.size == 0) ended = true;
      received.append(buffer.data(), piece.size);
      if (piece.size) pieces.push_back(piece.size);
    });
    return !waiting;
  }
  void readToEnd() {
    while (!ended && !error) {
      readOnce();
      ASSERT_TRUE(pumpUntil([&] { return !waiting; })) << "a read was never answered";
    }
  }
};

struct BodyCase {
  const char* name;
  size_t size;
  size_t head;
};
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class WholeBody : public ::testing::TestWithParam<BodyCase> {};

TEST_P(WholeBody, ArrivesInOrderInPiecesOfAtMostOnePiece) {
  ScratchFolder scratch;
  const std::string bytes = patterned(GetParam().size);
  SchemeFeedLimits limits;
  limits.block = 10'000;
  limits.ahead = 25'000;
  Reader reader{SchemeFeed::create(fileBody(scratch, bytes, GetParam().head), {}, limits)};

  reader.readToEnd();

  EXPECT_FALSE(reader.error) << *reader.error;
  EXPECT_EQ(reader.received, bytes);
  for (size_t piece : reader.pieces) EXPECT_LE(piece, limits.piece);
}

const BodyCase kBodies[] = {
    {"Empty", 0, 0},
    {"HeadOnly", 3000, 3000},
    {"SmallerThanAPiece", 100, 10},
    {"OneBlockExactly", 10'000, 0},
    {"ManyBlocksPastTheReadAhead", 123'457, 4096},
};
INSTANTIATE_TEST_SUITE_P(Bodies, WholeBody, ::testing::ValuesIn(kBodies),
                         [](const auto& info) { return std::string(info.param.name); });

// The body fits one block: once the first piece has come, every later one is at hand, and a
// read left waiting waits for a confirmation alone.
TEST(SchemeFeed, NeverRunsFurtherAheadOfThePageThanTheWindow) {
  ScratchFolder scratch;
  const std::string bytes = patterned(40'000);
  SchemeFeedLimits limits;
  limits.block = 64 << 10;
  limits.piece = 1000;
  limits.window = 8000;
  limits.confirmEvery = 3000;
  HeldConfirmations confirmations;
  Reader reader{SchemeFeed::create(fileBody(scratch, bytes, 0), confirmations.confirm(), limits)};
  reader.readOnce();
  ASSERT_TRUE(pumpUntil([&] { return !reader.waiting; }));

  size_t confirmed = 0;
  while (!reader.ended) {
    while (reader.readOnce() && !reader.ended) {
    }
    if (reader.ended) break;
    EXPECT_EQ(reader.received.size(), confirmed + limits.window) << "the window is shut";
    ASSERT_FALSE(confirmations.waiting.empty()) << "a shut window waits for a confirmation";
    confirmations.answerOldest();
    confirmed += limits.confirmEvery;
    EXPECT_FALSE(reader.waiting) << "a confirmation opens the window for the waiting read";
  }
  EXPECT_EQ(reader.received, bytes);
}

TEST(SchemeFeed, BytesBeforeAFailureArriveBeforeIt) {
  ScratchFolder scratch;
  auto file = scratch.write("short.bin", patterned(30'000));
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  SchemeFeedLimits limits;
  limits.block = 8192;
  // Promises more than the file has, as a file that shrank while being served does.
  Reader reader{SchemeFeed::create(SchemeBody("head", std::move(fd), 0, 50'000), {}, limits)};

  reader.readToEnd();

  EXPECT_EQ(reader.received, "head" + patterned(30'000));
  ASSERT_TRUE(reader.error);
  EXPECT_EQ(*reader.error, "the served file ended before its promised length");
}

TEST(SchemeFeed, AnAbandonedReadIsNeverAnswered) {
  ScratchFolder scratch;
  SchemeFeedLimits limits;
  limits.piece = 1000;
  limits.window = 2000;
  limits.confirmEvery = 1000;
  HeldConfirmations confirmations;
  Reader reader{
      SchemeFeed::create(fileBody(scratch, patterned(10'000), 0), confirmations.confirm(), limits)};
  reader.readOnce();
  ASSERT_TRUE(pumpUntil([&] { return !reader.waiting; }));
  while (reader.readOnce()) {
  }

  EXPECT_TRUE(reader.feed->abandon());
  EXPECT_FALSE(reader.feed->abandon()) << "nothing is left waiting";
  while (!confirmations.waiting.empty()) confirmations.answerOldest();
  EXPECT_TRUE(reader.waiting);
  EXPECT_EQ(reader.received.size(), limits.window);
}

// Whether this process holds the file open, by the links under /proc/self/fd.
bool heldOpen(const std::filesystem::path& file) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    if (std::filesystem::read_symlink(entry.path(), error) == file) return true;
  }
  return false;
}

TEST(SchemeFeed, ClosingGivesTheFileBack) {
  ScratchFolder scratch;
  Reader reader{SchemeFeed::create(fileBody(scratch, patterned(100'000), 0), {})};
  const auto file = scratch.path() / "body.bin";
  EXPECT_TRUE(heldOpen(file));
  reader.readOnce();
  ASSERT_TRUE(pumpUntil([&] { return !reader.waiting; }));

  reader.feed->close();
  EXPECT_TRUE(pumpUntil([&] { return !heldOpen(file); }));
}

// What WebKit does with the stream: asynchronous reads of 8 KiB until one gives 0 bytes.
struct StreamRead {
  explicit StreamRead(GInputStream* made) : stream(made) {}

  GObjectPtr<GInputStream> stream;
  std::string received;
  GErrorPtr error;
  bool done = false;
  bool reading = false;
  char buffer[8192];

  void start(GCancellable* cancellable = nullptr) {
    reading = true;
    g_input_stream_read_async(stream.get(), buffer, sizeof buffer, G_PRIORITY_DEFAULT, cancellable,
                              finished, this);
  }
  static void finished(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<StreamRead*>(data);
    GError* error = nullptr;
    gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
    self->reading = false;
    self->error.reset(error);
    if (n > 0) self->received.append(self->buffer, static_cast<size_t>(n));
    self->done = n <= 0;
  }
  void toEnd() {
    while (!done) {
      start();
      ASSERT_TRUE(pumpUntil([&] { return !reading; }));
    }
  }
};

TEST(SchemeBodyStream, WebKitReadsTheWholeBody) {
  ScratchFolder scratch;
  const std::string bytes = patterned(300'000);
  StreamRead read{newBodyStream(fileBody(scratch, bytes, 65'536), nullptr)};

  read.toEnd();

  EXPECT_FALSE(read.error) << read.error->message;
  EXPECT_EQ(read.received, bytes);
}

TEST(SchemeBodyStream, AFailingBodyFailsTheRead) {
  ScratchFolder scratch;
  auto file = scratch.write("short.bin", "0123456789");
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  StreamRead read{newBodyStream(SchemeBody("head", std::move(fd), 0, 100), nullptr)};

  read.toEnd();

  ASSERT_TRUE(read.error);
  EXPECT_TRUE(g_error_matches(read.error.get(), G_IO_ERROR, G_IO_ERROR_FAILED));
  EXPECT_STREQ(read.error->message, "the served file ended before its promised length");
  EXPECT_EQ(read.received, "head0123456789");
}

// The first read waits for the first block, so it is still under way when it is cancelled.
TEST(SchemeBodyStream, ACancelledReadEndsCancelled) {
  ScratchFolder scratch;
  StreamRead read{newBodyStream(fileBody(scratch, patterned(100'000), 0), nullptr)};
  GObjectPtr<GCancellable> cancellable(g_cancellable_new());

  read.start(cancellable.get());
  g_cancellable_cancel(cancellable.get());
  ASSERT_TRUE(pumpUntil([&] { return !read.reading; }));

  ASSERT_TRUE(read.error);
  EXPECT_TRUE(g_error_matches(read.error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED));
}

}  // namespace
}  // namespace bv
