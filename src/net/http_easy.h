// A curl easy handle set up as every exchange of the client is, whoever drives it: Net's
// transfers and each connection of a speed-watching download. Built on any thread, then used by
// one thread at a time; it stays at one address, since curl keeps pointers into it.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/net_handles.h"

namespace bv {

// Where an exchange goes, how long it may idle or take as a whole, whom to trust.
struct TransferSetup {
  std::string url;
  std::map<std::string, std::string> headers;
  std::chrono::milliseconds idle{60000};
  std::chrono::milliseconds wholeTransfer{3600000};
  std::optional<std::filesystem::path> caFile;
};

// The address and the caller's headers (names compared without case, the later replacing the
// earlier; the body's length left to the transport; no 100-continue wait), http and https
// only, redirects followed but never from https back to http, TLS verified (against caFile
// when given), the whole-exchange limit; and the response's header fields as they arrive.
// The driver sets the body callbacks and anything else its kind of exchange needs.
class HttpEasy {
 public:
  using Headers = std::map<std::string, std::string>;

  // Readies libcurl for this process, once, before its first handle; any thread.
  static void readyCurl();
  // An HTTP token: a method or a header name.
  static bool isToken(std::string_view text);
  // Throws BVError "BAD_ARGS" for a header that could change the request's framing.
  static void checkHeaders(const Headers& headers);
  // Sets name to value, dropping every field of that name in any spelling of its case.
  static void replaceHeader(Headers& headers, const std::string& name, std::string value);

  // Throws as checkHeaders does, or BVError "NETWORK" when curl cannot make a handle.
  explicit HttpEasy(const TransferSetup& setup);
  HttpEasy(const HttpEasy&) = delete;
  HttpEasy& operator=(const HttpEasy&) = delete;

  CURL* get() const { return easy_.get(); }

  // Keeps one header line of the response as the header callback hands it over.
  void keepHeaderLine(std::string_view line);
  // The last response's fields, names lower-cased.
  std::map<std::string, std::string> responseHeaders() const;
  // The last response's status; 0 while none has come.
  long status() const;
  // Why an exchange that ended with result failed: the refused step from https to http, else
  // curl's code with its own text, as Net maps it. Null when it did not fail.
  std::exception_ptr failure(CURLcode result) const;

 private:
  static int onPrerequest(void* self, char*, char*, int, int);
  void setHeaders(const Headers& headers);

  EasyPtr easy_;
  SlistPtr headerList_;
  char errorText_[CURL_ERROR_SIZE] = {};
  std::vector<std::pair<std::string, std::string>> responseFields_;
  bool reachedHttps_ = false;
  std::exception_ptr refusal_;
};

}  // namespace bv
