#include "net/http_easy.h"

#include <mutex>

#include "base/ascii.h"
#include "base/bv_error.h"
#include "net/net_errors.h"
#include "net/net_response.h"

namespace bv {
namespace {

constexpr long kBufferSize = 512 * 1024;
constexpr long kMaxRedirects = 16;

bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool hasLineBreakOrNul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string_view trim(std::string_view text) {
  const char* blank = " \t\r\n";
  size_t first = text.find_first_not_of(blank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blank) - first + 1);
}

// Each caller header replaces a field of the same name met before it in the map's order;
// names compare without case, as HTTP's do. Keyed by the lower-cased name.
std::map<std::string, std::pair<std::string, std::string>> fieldsByName(
    const HttpEasy::Headers& headers) {
  std::map<std::string, std::pair<std::string, std::string>> fields;
  for (const auto& entry : headers) fields.insert_or_assign(asciiLowerCased(entry.first), entry);
  return fields;
}

}  // namespace

void HttpEasy::readyCurl() {
  static std::once_flag ready;
  std::call_once(ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool HttpEasy::isToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// Input that could end a header line early would let a caller's text forge other headers
// or a second request; it is refused before anything reaches the wire.
void HttpEasy::checkHeaders(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (hasLineBreakOrNul(name) || hasLineBreakOrNul(value)) {
      throw BVError(code::kBadArgs,
                    "Header names and values can't contain line breaks or NUL characters.");
    }
    if (!isToken(name)) throw BVError(code::kBadArgs, "Bad header name.");
  }
}

void HttpEasy::replaceHeader(Headers& headers, const std::string& name, std::string value) {
  std::erase_if(headers,
                [&](const auto& entry) { return equalsIgnoringAsciiCase(entry.first, name); });
  headers[name] = std::move(value);
}

HttpEasy::HttpEasy(const TransferSetup& setup) : easy_(curl_easy_init()) {
  if (!easy_) throw BVError(code::kNetwork, "Brelvo couldn't start the transfer.");
  checkHeaders(setup.headers);
  CURL* easy = easy_.get();
  curl_easy_setopt(easy, CURLOPT_URL, setup.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText_);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, onPrerequest);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (setup.caFile) curl_easy_setopt(easy, CURLOPT_CAINFO, setup.caFile->c_str());
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(setup.wholeTransfer.count()));
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kBufferSize);
  setHeaders(setup.headers);
}

void HttpEasy::setHeaders(const Headers& headers) {
  curl_slist* list = nullptr;
  bool callerExpect = false;
  for (const auto& byName : fieldsByName(headers)) {
    const auto& [name, value] = byName.second;
    // The body's length is the transport's to state: a caller's figure that disagrees would
    // cut the body short or leave its rest on a connection that is then reused.
    if (equalsIgnoringAsciiCase(name, "Content-Length")) continue;
    callerExpect = callerExpect || equalsIgnoringAsciiCase(name, "Expect");
    // libcurl drops a header written "Name:" and sends an empty one written "Name;".
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  // Bodies go out at once rather than after a 100-continue round trip.
  if (!callerExpect) list = curl_slist_append(list, "Expect:");
  headerList_.reset(list);
  curl_easy_setopt(easy_.get(), CURLOPT_HTTPHEADER, list);
}

// Each response of a redirect chain (and any interim 1xx) starts afresh; the last one counts.
void HttpEasy::keepHeaderLine(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    responseFields_.clear();
    return;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    responseFields_.emplace_back(std::string(trim(line.substr(0, colon))),
                                 std::string(trim(line.substr(colon + 1))));
  }
}

std::map<std::string, std::string> HttpEasy::responseHeaders() const {
  return bv::responseHeaders(responseFields_);
}

long HttpEasy::status() const {
  long status = 0;
  curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
  return status;
}

std::exception_ptr HttpEasy::failure(CURLcode result) const {
  if (refusal_) return refusal_;
  if (result == CURLE_OK) return nullptr;
  std::string description = errorText_[0] ? errorText_ : curl_easy_strerror(result);
  return std::make_exception_ptr(
      net_errors::mapError(std::make_exception_ptr(TransportError(result, std::move(description)))));
}

// Called before each request of a redirect chain goes out: once the chain has reached https,
// it may not fall back to plain http, where the caller's headers would travel in the clear.
int HttpEasy::onPrerequest(void* self, char*, char*, int, int) {
  auto* http = static_cast<HttpEasy*>(self);
  char* url = nullptr;
  curl_easy_getinfo(http->get(), CURLINFO_EFFECTIVE_URL, &url);
  std::string_view target = url ? url : "";
  if (target.starts_with("https:")) {
    http->reachedHttps_ = true;
  } else if (http->reachedHttps_) {
    http->refusal_ = std::make_exception_ptr(
        net_errors::unreachable("Refused a redirect from https to http."));
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

}  // namespace bv
