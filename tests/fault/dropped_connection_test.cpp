// A server that goes away at any point of an upload's request body or of a download's answer:
// each transfer ends with an error, never a success, and a download never leaves a cut file at its
// destination or touches the one already there.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "base/bv_error.h"
#include "base/run_until_done.h"
#include "loopback_server/loopback_server.h"
#include "net/net.h"
#include "net/net_outcomes.h"
#include "net/test_files.h"
#include "support/table/row_name.h"
#include "support/temp_folder.h"

namespace bv {
namespace {
namespace fs = std::filesystem;
using test::LoopbackServer;
using test::Reply;

constexpr int64_t kBodySize = 3 << 20;
// Far longer than any of these transfers takes; a hung one fails the test rather than stalls it.
constexpr std::chrono::seconds kLimit{60};

struct DropCase {
  friend void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }
  const char* name;
  int64_t after;  // bytes of the body that get through
  LoopbackServer::Scheme scheme = LoopbackServer::Scheme::kHttp;
};

const DropCase kDrops[] = {
    {"before_the_body", 0},
    {"after_one_byte", 1},
    {"early", 1000},
    {"at_a_buffer_edge", 64 * 1024},
    {"midway", kBodySize / 2},
    {"one_byte_short", kBodySize - 1},
    {"midway_over_tls", kBodySize / 2, LoopbackServer::Scheme::kHttps},
    {"one_byte_short_over_tls", kBodySize - 1, LoopbackServer::Scheme::kHttps},
};

class DroppedConnection : public ::testing::TestWithParam<DropCase> {
 protected:
  // Upload bodies are spooled to the private temporary directory, which TMPDIR names.
  void SetUp() override {
    fs::create_directory(spool);
    if (const char* previous = std::getenv("TMPDIR")) previousTmpdir = previous;
    setenv("TMPDIR", spool.c_str(), 1);
  }
  void TearDown() override {
    if (previousTmpdir) {
      setenv("TMPDIR", previousTmpdir->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

  // The destination of the downloads, with a file there already that no failure may touch.
  fs::path downloads() const { return folder / "downloads"; }
  fs::path to() const { return downloads() / "package.pkg"; }
  std::string url() const { return server.url("/package.pkg"); }
  BVError cutDownloadFailure(Task<NetResponse> download) {
    Reply reply = Reply::text(200, test::unrepeatingBody(kBodySize));
    reply.cutAfter = GetParam().after;
    server.route("/package.pkg", reply);
    fs::create_directory(downloads());
    test::writeFile(to(), "the earlier package");
    return test::failureOf(std::move(download), kLimit);
  }
  void expectEarlierPackage() const {
    EXPECT_EQ(test::namesIn(downloads()), std::vector<std::string>{"package.pkg"});
    EXPECT_EQ(test::readFile(to()), "the earlier package");
  }

  test::TempFolder folder;
  fs::path spool = folder / "spool";
  std::optional<std::string> previousTmpdir;
  LoopbackServer server{GetParam().scheme};
  Net net{NetOptions{test::generousLimits(), server.caPem().empty()
                                                  ? std::nullopt
                                                  : std::optional(test::trustFileFor(server, folder.path()))}};
};

TEST_P(DroppedConnection, UploadFailsOnceAndLeavesNoBody) {
  Reply reply = Reply::text(200, R"({"words":[]})");
  reply.dropRequestAfter = GetParam().after;
  reply.keepBody = false;
  server.route("/transcribe", reply);
  test::writeFile(folder / "mix.m4a", test::unrepeatingBody(kBodySize));
  Net::Form form{{{"lang", "en"}}, "file", folder / "mix.m4a", "mix.m4a", "audio/mp4"};

  BVError error = test::failureOf(net.upload(server.url("/transcribe"), form), kLimit);
  EXPECT_EQ(error.code, "NETWORK");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(test::namesIn(spool).empty());
}

TEST_P(DroppedConnection, DownloadFailsOnceAndKeepsTheFileAlreadyThere) {
  EXPECT_EQ(cutDownloadFailure(net.download(url(), to())).code, "NETWORK");
  expectEarlierPackage();
}

TEST_P(DroppedConnection, SpeedWatchingDownloadFailsOnceAndKeepsTheFileAlreadyThere) {
  EXPECT_EQ(cutDownloadFailure(net.download(url(), to(), {}, std::nullopt, Crawl{})).code, "NETWORK");
  expectEarlierPackage();
}

INSTANTIATE_TEST_SUITE_P(Points, DroppedConnection, ::testing::ValuesIn(kDrops), test::rowName<DropCase>);

}  // namespace
}  // namespace bv
