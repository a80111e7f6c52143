// Any request as the web view hands it to the "bvpanel" server: a URL, then after a line break
// the "Range" header, if any. Every request gets exactly one answer with a known status; what
// is served is a panel file, a vended file or a held text (a slice of one for a range), never
// anything else on the disk. "TOKEN" and "BLOB" in a URL stand for the tokens handed out, so
// seeds can name them. Any "Range" header also reads as a range that lies inside the file.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "main_context.h"
#include "panel/scheme_handler.h"

namespace {

namespace fs = std::filesystem;
using bv::fuzz::expect;

struct Served {
  std::string indexPage = "<!doctype html><title>Panel</title><script src=app.js></script>\n";
  std::string script = "window.BV = {call() {}};\n";
  std::string vended = std::string(200000, 'v') + "end of the vended file";
  std::string held = "a text held for the page";
  std::string outside = "a file beside the panel folder, never served";
};

class Request : public bv::SchemeTask {
 public:
  Request(std::string url, std::optional<std::string> range)
      : url_(std::move(url)), range_(std::move(range)) {}
  std::string url() const override { return url_; }
  std::optional<std::string> header(std::string_view name) const override {
    return name == "Range" ? range_ : std::nullopt;
  }
  void answer(bv::SchemeAnswer answer) override { answers.push_back(std::move(answer)); }

  std::vector<bv::SchemeAnswer> answers;

 private:
  std::string url_;
  std::optional<std::string> range_;
};

struct Server {
  Served files;
  std::unique_ptr<bv::SchemeHandler> handler;
  std::string localToken;
  std::string blobToken;
};

// The token of a vended or held URL: the segment after the host's slash.
std::string tokenOf(const std::string& url, std::string_view host) {
  std::string rest = url.substr(std::string_view("bvpanel://").size() + host.size() + 1);
  return rest.substr(0, rest.find('/'));
}

Server& server() {
  static Server* made = [] {
    auto* s = new Server;
    const fs::path& scratch = bv::fuzz::scratchFolder();
    fs::create_directories(scratch / "panel" / "lib");
    bv::fuzz::writeFile(scratch / "panel" / "index.html", s->files.indexPage);
    bv::fuzz::writeFile(scratch / "panel" / "lib" / "app.js", s->files.script);
    bv::fuzz::writeFile(scratch / "clip.mp4", s->files.vended);
    bv::fuzz::writeFile(scratch / "panel-secret.txt", s->files.outside);
    s->handler = std::make_unique<bv::SchemeHandler>(scratch / "panel");
    s->localToken = tokenOf(s->handler->vend(scratch / "clip.mp4"), "local");
    s->blobToken = tokenOf(s->handler->hold(s->files.held), "blob");
    return s;
  }();
  return *made;
}

void replaceAll(std::string& text, std::string_view from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

bool isSliceOfServed(const std::string& body) {
  const Served& files = server().files;
  for (const std::string* whole : {&files.indexPage, &files.script, &files.vended, &files.held}) {
    if (whole->find(body) != std::string::npos) return true;
  }
  return false;
}

void checkAnswer(bv::SchemeAnswer& answer) {
  const int status = answer.status;
  expect(status == 200 || status == 206 || status == 400 || status == 403 || status == 404,
         "an answer with another status");
  expect(answer.header("Content-Length") == std::to_string(answer.body.size()),
         "a length that is not the body's");
  std::string body = answer.body.readAll();
  expect(static_cast<int64_t>(body.size()) == answer.body.size(), "a body of another length");
  if (status >= 400) return expect(body.empty(), "a failure with a body");
  expect(isSliceOfServed(body), "served bytes that are no panel file, vended file or held text");
}

void checkRange(std::string_view header) {
  for (int64_t size : {int64_t{1}, int64_t{1000}, std::numeric_limits<int64_t>::max()}) {
    auto range = bv::SchemeHandler::byteRange(header, size);
    if (!range) continue;
    expect(range->first >= 0 && range->first < range->second && range->second <= size,
           "a range outside the file");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t lineBreak = input.find('\n');
  std::string url(input.substr(0, lineBreak));
  std::optional<std::string> range;
  if (lineBreak != std::string_view::npos) range = std::string(input.substr(lineBreak + 1));
  if (range) checkRange(*range);

  Server& s = server();
  replaceAll(url, "TOKEN", s.localToken);
  replaceAll(url, "BLOB", s.blobToken);
  auto request = std::make_shared<Request>(url, range);
  s.handler->start(request);
  while (request->answers.empty()) g_main_context_iteration(nullptr, TRUE);
  bv::fuzz::drainMainContext();
  expect(request->answers.size() == 1, "more than one answer");
  checkAnswer(request->answers.front());
  return 0;
}
