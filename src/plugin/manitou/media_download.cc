#include "plugin/manitou/media_download.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "common/applog.h"
#include "common/log_text.h"
#include "rpc/server.h"

namespace manitou {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one name or value: "+" is a blank, "%XX" a byte.
bool FormUnescape(std::string_view in, std::string* out, std::string* error) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '+') {
      out->push_back(' ');
    } else if (c == '%') {
      const int hi = i + 2 < in.size() ? HexValue(in[i + 1]) : -1;
      const int lo = i + 2 < in.size() ? HexValue(in[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        size_t end = std::min(in.size(), i + 3);
        *error = fmt::format("invalid URL escape \"{}\"", in.substr(i, end - i));
        return false;
      }
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out->push_back(c);
    }
  }
  return true;
}

// Form encoding: letters, digits and "-_.~" stay, a blank becomes "+",
// everything else "%XX" in upper case.
void FormEscape(std::string_view in, std::string* out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : in) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out->push_back(ch);
    } else if (c == ' ') {
      out->push_back('+');
    } else {
      out->push_back('%');
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 15]);
    }
  }
}

// A transport failure: the log line, and the error text as one line on
// standard output.
void TransportError(std::string_view text) {
  applog::Error("http Get err:{}", text);
  rilko::WriteLine("error", common::HideUrlCredentials(text));
}

bool IsHttps(std::string_view address) {
  static constexpr std::string_view kScheme = "https:";
  if (address.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(address[i])) != kScheme[i]) return false;
  }
  return true;
}

void EnsureCurlReady() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct UrlDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};

// What one transfer collects.
struct Transfer {
  CURL* curl = nullptr;
  MediaFile* body = nullptr;
  bool started = false;      // the first bytes of the body arrived
  long status = 0;           // of the answer whose body arrives
  std::string errorBody;     // the first kLoggedErrorBody bytes of an error answer
  bool errorBodyCut = false;  // the rest of the error answer was not read
  curl_off_t announced = -1;  // Content-Length of the answer, -1 when none
  bool tooLarge = false;       // the body would grow past the file's limit
  bool announcedLarge = false;  // ... as its announced length said before any of it was kept
  std::stop_token stop;
  const std::string* extraRoots = nullptr;  // PEM text or empty
};

// Collects the body: an answer of 200 into the file (sized from its announced
// length; refused at once when that is above the limit, stopped at the limit
// when it has none); of any other status only the part that is logged.
// Returning less than `n` ends the transfer.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t->started) {
    t->started = true;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->status);
    curl_off_t length = -1;
    if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK) {
      t->announced = length;
    }
    if (t->status == 200 && t->announced > 0) {
      if (static_cast<uint64_t>(t->announced) > t->body->limit()) {
        t->tooLarge = true;
        t->announcedLarge = true;
        return 0;
      }
      t->body->Expect(static_cast<size_t>(t->announced));
    }
  }
  if (t->status != 200) {
    const size_t keep = std::min(n, kLoggedErrorBody - t->errorBody.size());
    t->errorBody.append(data, keep);
    if (t->errorBody.size() < kLoggedErrorBody) return n;
    t->errorBodyCut = true;
    return 0;
  }
  if (!t->body->Append(std::string_view(data, n))) {
    t->tooLarge = true;
    return 0;
  }
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

// Adds the installation's own roots to the store that verifies the server.
CURLcode OnSslContext(CURL*, void* sslCtx, void* user) {
  const auto* t = static_cast<Transfer*>(user);
  if (t->extraRoots == nullptr || t->extraRoots->empty()) return CURLE_OK;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx));
  BIO* bio = BIO_new_mem_buf(t->extraRoots->data(), static_cast<int>(t->extraRoots->size()));
  if (bio == nullptr) return CURLE_OK;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);  // a root the machine trusts already is no error
    X509_free(cert);
  }
  ERR_clear_error();
  BIO_free(bio);
  return CURLE_OK;
}

// The extra roots as PEM text; empty when the file does not exist. A file
// that exists but holds no certificate is logged.
std::string ReadExtraRoots(const std::string& path) {
  if (path.empty()) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  std::string pem = text.str();
  if (pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    applog::Error("media extra roots file holds no certificate:{}", path);
    return {};
  }
  return pem;
}

class CurlDownloader final : public MediaDownloader {
 public:
  explicit CurlDownloader(CurlDownloaderOptions options) : options_(std::move(options)) {
    EnsureCurlReady();
  }

  DownloadResult Download(std::string_view url, MediaFile* body, std::stop_token stop) override {
    body->Clear();
    std::string address;
    std::string error;
    if (!RebuildMediaUrl(url, &address, &error)) {
      TransportError(error);
      return DownloadResult::kTransportError;
    }
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
      TransportError("curl_easy_init failed");
      return DownloadResult::kTransportError;
    }
    const std::string roots = ReadExtraRoots(options_.extraRootsFile);
    Transfer t;
    t.curl = curl.get();
    t.body = body;
    t.stop = std::move(stop);
    t.extraRoots = &roots;
    char detail[CURL_ERROR_SIZE] = {0};
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, address.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "Converter");
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");  // cookie engine on, jar in memory only
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // What was asked for over TLS is never fetched in the clear.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, IsHttps(address) ? "https" : "http,https");
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // settings come from the converter, not the environment
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count() * 1000));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // The machine's roots: on Windows libcurl reads them from the system's
    // certificate store (there is no bundle file); elsewhere libcurl ignores
    // this and uses its bundle.
    curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);

    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.errorBodyCut)) {
      if (status == 200) return DownloadResult::kOk;
      // An error answer is logged with the start of its body; the rest is
      // never read.
      applog::Error("http Get StatusCode:{}, body:{}", status, t.errorBody);
      body->Clear();
      return DownloadResult::kBadStatus;
    }
    body->Clear();
    if (t.tooLarge) {
      if (t.announcedLarge) {
        applog::Error("media of {} bytes is above the size bound of {} bytes: not downloaded",
                      t.announced, body->limit());
      } else {
        applog::Error("media is above the size bound of {} bytes: download stopped there",
                      body->limit());
      }
      return DownloadResult::kTooLarge;
    }
    if (rc == CURLE_ABORTED_BY_CALLBACK && t.stop.stop_requested()) {
      // The worker is stopping: not a failure of the media server.
      applog::Error("http Get err:{}", "download stopped");
      return DownloadResult::kTransportError;
    }
    TransportError(detail[0] != '\0' ? std::string(detail) : std::string(curl_easy_strerror(rc)));
    return DownloadResult::kTransportError;
  }

 private:
  const CurlDownloaderOptions options_;
};

}  // namespace

std::unique_ptr<MediaDownloader> MakeCurlDownloader(CurlDownloaderOptions options) {
  return std::make_unique<CurlDownloader>(std::move(options));
}

bool ReencodeQuery(std::string_view rawQuery, std::string* out, size_t* params, std::string* error) {
  std::map<std::string, std::vector<std::string>> values;
  std::string firstError;
  size_t count = 0;
  std::string_view rest = rawQuery;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (piece.find(';') != std::string_view::npos) {
      firstError = "invalid semicolon separator in query";
      continue;
    }
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    std::string name, value, why;
    if (!FormUnescape(piece.substr(0, eq), &name, &why) ||
        (eq != std::string_view::npos && !FormUnescape(piece.substr(eq + 1), &value, &why))) {
      if (firstError.empty()) firstError = why;
      continue;
    }
    values[name].push_back(std::move(value));
    ++count;
  }
  if (!firstError.empty()) {
    *error = firstError;
    return false;
  }
  out->clear();
  for (const auto& [name, list] : values) {
    for (const std::string& value : list) {
      if (!out->empty()) out->push_back('&');
      FormEscape(name, out);
      out->push_back('=');
      FormEscape(value, out);
    }
  }
  *params = count;
  return true;
}

bool RebuildMediaUrl(std::string_view url, std::string* out, std::string* error) {
  EnsureCurlReady();
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) {
    *error = "curl_url failed";
    return false;
  }
  const std::string text(url);
  CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0);
  if (rc != CURLUE_OK) {
    *error = fmt::format("parse media address: {}", curl_url_strerror(rc));
    return false;
  }
  // The query is replaced in the address as given, so nothing else of it
  // is normalised: the text between the first "?" and the fragment.
  std::string result = text;
  const size_t mark = text.find('?');
  const size_t hash = text.find('#');
  if (mark != std::string::npos && (hash == std::string::npos || mark < hash)) {
    const size_t end = hash == std::string::npos ? text.size() : hash;
    std::string encoded;
    size_t params = 0;
    if (!ReencodeQuery(std::string_view(text).substr(mark + 1, end - mark - 1), &encoded, &params,
                       error)) {
      *error = "parse media address query: " + *error;
      return false;
    }
    if (params > 0) result = text.substr(0, mark + 1) + encoded + text.substr(end);
  }
  *out = std::move(result);
  return true;
}

}  // namespace manitou
