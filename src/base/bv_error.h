// The one error value the system throws for the failures it recognises, and its code table.
// A plain value; any thread.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace bv {

// The codes the page branches on. "UNKNOWN_CMD" and "INTERNAL" only ever appear in replies.
namespace code {
inline constexpr std::string_view kBadArgs = "BAD_ARGS";
inline constexpr std::string_view kAuth = "AUTH";
inline constexpr std::string_view kNetwork = "NETWORK";
inline constexpr std::string_view kTimeout = "TIMEOUT";
inline constexpr std::string_view kStalled = "STALLED";
inline constexpr std::string_view kCancelled = "CANCELLED";
inline constexpr std::string_view kHttp = "HTTP";
inline constexpr std::string_view kNoMedia = "NO_MEDIA";
inline constexpr std::string_view kNoAudio = "NO_AUDIO";
inline constexpr std::string_view kNoFrame = "NO_FRAME";
inline constexpr std::string_view kNoFont = "NO_FONT";
inline constexpr std::string_view kNoFinalCut = "NO_FINAL_CUT";
inline constexpr std::string_view kReadFailed = "READ_FAILED";
inline constexpr std::string_view kWriteFailed = "WRITE_FAILED";
inline constexpr std::string_view kRenderFailed = "RENDER_FAILED";
inline constexpr std::string_view kImportFailed = "IMPORT_FAILED";
inline constexpr std::string_view kSourceMissing = "SOURCE_MISSING";
inline constexpr std::string_view kUploadRejected = "UPLOAD_REJECTED";
inline constexpr std::string_view kDownloadFailed = "DOWNLOAD_FAILED";
inline constexpr std::string_view kUnknownCmd = "UNKNOWN_CMD";
inline constexpr std::string_view kInternal = "INTERNAL";

inline constexpr std::string_view kAll[] = {
    kBadArgs,     kAuth,         kNetwork,      kTimeout,        kStalled,         kCancelled,
    kHttp,        kNoMedia,      kNoAudio,      kNoFrame,        kNoFont,          kNoFinalCut,
    kReadFailed,  kWriteFailed,  kRenderFailed, kImportFailed,   kSourceMissing,   kUploadRejected,
    kDownloadFailed, kUnknownCmd, kInternal};
}  // namespace code

// code: one of code::kAll; message: a finished sentence the page shows unchanged;
// detail: technical text, usually the system error behind the failure; quota: never set by us.
struct BVError : std::exception {
  BVError(std::string_view code, std::string message, std::optional<std::string> detail = {},
          bool quota = false)
      : code(code), message(std::move(message)), detail(std::move(detail)), quota(quota) {}

  const char* what() const noexcept override { return message.c_str(); }

  std::string code;
  std::string message;
  std::optional<std::string> detail;
  bool quota = false;
};

}  // namespace bv
