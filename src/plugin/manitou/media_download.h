#pragma once
// Download of an alarm's picture or video clip over HTTP or HTTPS, behind a
// small interface so that tests and benchmarks can serve files locally; and
// the address rule of the download (its query re-encoded in the standard
// form-encoding).
//
// Thread safety: MediaDownloader implementations may be used from any
// thread, one Download per thread at a time; the free functions are pure.

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "plugin/manitou/media_file.h"

namespace manitou {

// Outcome of one download. Values are fixed; never renumber.
enum class DownloadResult : int {
  kOk = 0,
  kTransportError = 1,  // no answer: address, connection, TLS, time limit, redirect, stop
  kBadStatus = 2,       // an answer other than 200
  kTooLarge = 3,        // the file is larger than the body's limit
};

// At most this much of an error answer's body is read, and logged.
inline constexpr size_t kLoggedErrorBody = 1024;

class MediaDownloader {
 public:
  virtual ~MediaDownloader() = default;
  // GETs `url` into `*body` (emptied first), which must not grow past its
  // limit. kOk: `*body` holds the whole (decoded) body; otherwise it is empty.
  // Every failure has been logged once: transport errors as "http Get
  // err:<error>" (and the error text as one "error" line on standard
  // output), other statuses as "http Get StatusCode:<status>, body:<the
  // first kLoggedErrorBody bytes of the body>", a file above the limit in one
  // line that says so. A `stop` request aborts a download in progress (a
  // transport error, logged but not written to standard output).
  [[nodiscard]] virtual DownloadResult Download(std::string_view url, MediaFile* body,
                                                std::stop_token stop) = 0;
};

// Where an installation puts the certificates of its own roots (PEM, one or
// more) that media servers may chain to, besides the machine's trusted roots;
// relative to the plugin's working directory. A missing file adds nothing.
inline constexpr std::string_view kMediaExtraRootsFile = "./pluginconf/manitou/media-ca.pem";

struct CurlDownloaderOptions {
  std::chrono::seconds timeout{30};  // whole request, redirects included
  std::string extraRootsFile = std::string(kMediaExtraRootsFile);
};

// The libcurl downloader: GET with "User-Agent: Converter", gzip asked for
// and decoded, an in-memory cookie jar per request, redirects followed (at
// most 10; from an HTTPS address only to HTTPS), HTTP and HTTPS only, no
// proxy, the server certificate verified against the machine's roots plus
// those of `extraRootsFile`. A body whose announced length is above the
// file's limit is refused before it is read; one without a length stops at
// the limit.
[[nodiscard]] std::unique_ptr<MediaDownloader> MakeCurlDownloader(CurlDownloaderOptions options = {});

// Decodes `rawQuery` (the text after "?", without the fragment) as form data
// and encodes it again: parameters sorted by name (values of one name in
// their order), names and values percent-encoded with "+" for blanks. Pieces
// without a name ("&&") are dropped. Returns false with `*error` for a ";"
// separator or a bad percent escape. `*params` is the number of parameters.
[[nodiscard]] bool ReencodeQuery(std::string_view rawQuery, std::string* out, size_t* params,
                                 std::string* error);

// The address the download requests: `url` parsed, its query re-encoded
// when it holds at least one parameter (an address without query keeps
// none). False with `*error` when the address or its query cannot be parsed.
[[nodiscard]] bool RebuildMediaUrl(std::string_view url, std::string* out, std::string* error);

}  // namespace manitou
