/*
 * Posts one body per call through libcurl. HttpRequest restricts the URL with ResolveTarget,
 * configures a fresh easy handle through SetOptions, runs the transfer, and copies the collected
 * reply into the caller's DynBuf. During the transfer, WriteReply grows the reply in a PageBuf,
 * CheckStop polls the caller's stop function and OpenSocket creates each socket through the
 * platform layer. The only shared state is the library start-up flag of InitHttpClient and the
 * user-agent text, which SetUserAgent writes and every request reads. Each failure maps to an
 * error text naming the stage that failed.
 */
#include "notify/http_client.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "foundation/page_buf.h"
#include "foundation/trace.h"
#include "notify/http_platform.h"

namespace trx {
namespace {

// A function-local static, so the text exists before any request reads it; SetOptions hands its
// c_str to libcurl for each request.
std::string& UserAgentText() {
  static std::string text;
  return text;
}

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct EasyFree {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlStrFree {
  void operator()(char* text) const { curl_free(text); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlFree>;
using EasyPtr = std::unique_ptr<CURL, EasyFree>;
using ListPtr = std::unique_ptr<curl_slist, ListFree>;
using CurlStr = std::unique_ptr<char, CurlStrFree>;

// format carries a single %d; the 64-byte buffer holds each of the fixed error texts with its
// code.
void SetError(std::string* errText, const char* format, int code) {
  if (errText == nullptr) return;
  char text[64];
  std::snprintf(text, sizeof text, format, code);
  *errText = text;
}

// Returns nullptr when the part is absent or cannot be read; otherwise the text is freed with
// curl_free when the pointer goes.
CurlStr GetUrlPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return nullptr;
  return CurlStr(text);
}

// Fills url from the address (and path with a bare host name), keeps only http and https and
// drops any user information. Returns CURLUE_OK or the reason.
CURLUcode ResolveTarget(CURLU* url, std::string_view address, const char* path, uint32_t options) {
  std::string full(address);
  if (address.find("://") == std::string_view::npos) {
    bool https = options == 0 || (options & HTTP_OPT_HTTPS) != 0;
    full = (https ? "https://" : "http://") + full + (path != nullptr ? path : "/");
  }
  CURLUcode rc = curl_url_set(url, CURLUPART_URL, full.c_str(), 0);
  if (rc != CURLUE_OK) {
    Trace("URL parse err(%d)\n", static_cast<int>(rc));
    return rc;
  }
  CurlStr scheme = GetUrlPart(url, CURLUPART_SCHEME);
  if (!scheme ||
      (std::strcmp(scheme.get(), "http") != 0 && std::strcmp(scheme.get(), "https") != 0)) {
    Trace("Scheme not http/https\n");
    return CURLUE_UNSUPPORTED_SCHEME;
  }
  // A user name or password in the URL would be sent as credentials; the request goes out
  // without them.
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS}) {
    // Setting a part to nullptr clears it in the URL handle, so the later request carries no user,
    // password or login options.
    rc = curl_url_set(url, part, nullptr, 0);
    if (rc != CURLUE_OK) return rc;
  }
  return CURLUE_OK;
}

// The reply body, collected in 32 KB steps up to kHttpReplyMax.
struct ReplySink {
  static constexpr size_t kStep = 32 * 1024;
  PageBuf buf;
  bool overflow = false;
};

size_t WriteReply(char* data, size_t size, size_t count, void* context) {
  auto* sink = static_cast<ReplySink*>(context);
  const size_t n = size * count;
  PageBuf& buf = sink->buf;
  // Commits further 32 KB steps until the free committed space holds this chunk; a failing Commit
  // marks overflow, which HttpRequest reports as "vbuf grow err".
  while (buf.Committed() - buf.Used() < n) {
    if (!buf.Commit(ReplySink::kStep)) {
      sink->overflow = true;
      return 0;  // the transfer ends with CURLE_WRITE_ERROR
    }
  }
  std::memcpy(buf.UsedEnd(), data, n);
  buf.AddUsed(n);
  return n;
}

// Returning non-zero ends the transfer with CURLE_ABORTED_BY_CALLBACK.
int CheckStop(void* context, curl_off_t /*dlTotal*/, curl_off_t /*dlNow*/, curl_off_t /*ulTotal*/,
              curl_off_t /*ulNow*/) {
  const auto* config = static_cast<const HttpConfig*>(context);
  // Polled by libcurl through the progress callback; 1 aborts the transfer.
  return config->stopRequested() ? 1 : 0;
}

curl_socket_t OpenSocket(void* /*context*/, curlsocktype /*purpose*/,
                         struct curl_sockaddr* address) {
  int fd = OpenHttpSocket(address->family, address->socktype, address->protocol);
  // libcurl expects CURL_SOCKET_BAD, not -1, for a socket that could not be opened.
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// True when rc says the server (or proxy) was never reached.
bool IsConnectFailure(CURL* easy, CURLcode rc) {
  if (rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_COULDNT_RESOLVE_HOST ||
      rc == CURLE_COULDNT_CONNECT) {
    return true;
  }
  curl_off_t connectTime = 0;
  // A time-out with a connect time of zero means the connection never completed, so it also counts
  // as unreachable.
  return rc == CURLE_OPERATION_TIMEDOUT &&
         curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connectTime) == CURLE_OK &&
         connectTime == 0;
}

bool SetOptions(CURL* easy, CURLU* url, std::string_view body, curl_slist* headers, ReplySink* sink,
                const HttpConfig& config) {
  // Example: timeoutSec 10 gives 10 s in all and 10 s to connect; timeoutSec 0 gives 120 s in all
  // and 30 s to connect.
  const long total = config.timeoutSec > 0 ? config.timeoutSec : kHttpTotalTimeoutSec;
  const long connect = total < kHttpConnectTimeoutSec ? total : kHttpConnectTimeoutSec;
  bool ok =
      curl_easy_setopt(easy, CURLOPT_CURLU, url) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, connect) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_TIMEOUT, total) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_USERAGENT, UserAgentText().c_str()) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_POST, 1L) == CURLE_OK &&
      // Never nullptr: without fields libcurl would read the body from standard input.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data()) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) ==
          CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &WriteReply) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, sink) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket) == CURLE_OK;
  // The progress callback is installed only with a stop function; NOPROGRESS must be 0, or libcurl
  // never calls it.
  if (ok && config.stopRequested) {
    ok = curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &CheckStop) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &config) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
  }
  if (ok && !config.caFile.empty()) {
    ok = curl_easy_setopt(easy, CURLOPT_CAINFO, config.caFile.c_str()) == CURLE_OK;
  }
  return ok;
}

}  // namespace

bool InitHttpClient() {
  static std::once_flag once;
  static bool started = false;
  // call_once runs curl_global_init exactly once even when first calls race; later calls return
  // the stored result.
  std::call_once(once, [] { started = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return started;
}

void SetUserAgent(std::string_view product) {
  UserAgentText() = std::string(product) + " (" + SystemAgentText() + ")";
}

const std::string& UserAgent() { return UserAgentText(); }

int HttpRequest(std::string_view address, const char* path, std::string_view body, DynBuf* reply,
                std::string* errText, uint32_t options, const HttpConfig& config) {
  // Cleared first so that a successful call leaves errText empty.
  if (errText != nullptr) errText->clear();
  UrlPtr url(curl_url());
  // A null handle from curl_url is reported as out of memory.
  CURLUcode urc = url ? ResolveTarget(url.get(), address, path, options) : CURLUE_OUT_OF_MEMORY;
  if (urc != CURLUE_OK) {
    SetError(errText, "URL parse err %d\n", static_cast<int>(urc));
    return 0;
  }
  EasyPtr easy(InitHttpClient() ? curl_easy_init() : nullptr);
  if (!easy) {
    SetError(errText, "InternetOpen err %d\n", static_cast<int>(CURLE_FAILED_INIT));
    return 0;
  }
  // The body is sent as it is: no "Expect: 100-continue" round trip first.
  ListPtr headers(curl_slist_append(nullptr, (options & HTTP_OPT_FORM) != 0
                                                 ? "Content-Type: application/x-www-form-urlencoded"
                                                 : "Content-Type: application/json"));
  // An "Expect:" header with no value suppresses the one libcurl would add. A null result means an
  // append failed, and the list stays owned by headers.
  curl_slist* withExpect = headers ? curl_slist_append(headers.get(), "Expect:") : nullptr;
  ReplySink sink;
  // Any failure to set up the list, reserve the reply buffer or set the options is reported as out
  // of memory, before anything is sent.
  if (withExpect == nullptr || !sink.buf.Reserve(ReplySink::kStep, kHttpReplyMax) ||
      !SetOptions(easy.get(), url.get(), body, headers.get(), &sink, config)) {
    SetError(errText, "InternetOpen err %d\n", static_cast<int>(CURLE_OUT_OF_MEMORY));
    return 0;
  }
  // Only the host name and body length are traced, never the path, query or body.
  CurlStr host = GetUrlPart(url.get(), CURLUPART_HOST);
  Trace("host=%s data_len=%zu\n", host ? host.get() : "?", body.size());

  CURLcode rc = curl_easy_perform(easy.get());
  long status = 0;
  // The status is read even after a failed transfer, so a reply cut off after its status line
  // still returns that status; it stays 0 when no response came.
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  Trace("status=%ld reply_len=%zu rc=%d\n", status, sink.buf.Used(), static_cast<int>(rc));
  if (rc != CURLE_OK) {
    // Overflow is tested first, because the refused write surfaces as CURLE_WRITE_ERROR rather
    // than as a connect or send failure.
    const char* format = sink.overflow                      ? "vbuf grow err %d\n"
                         : IsConnectFailure(easy.get(), rc) ? "InternetConnect err %d\n"
                                                            : "HttpSendRequest err %d\n";
    SetError(errText, format, static_cast<int>(rc));
    return static_cast<int>(status);
  }
  if (reply != nullptr) {
    const size_t n = sink.buf.Used();
    // One byte more for the terminating zero; with an empty body n is 0 and the reply becomes an
    // empty string.
    if (!reply->Alloc(n + 1)) {
      SetError(errText, "vbuf grow err %d\n", static_cast<int>(CURLE_OUT_OF_MEMORY));
      return static_cast<int>(status);
    }
    if (n > 0) std::memcpy(reply->data, sink.buf.Base(), n);
    reply->data[n] = '\0';
    reply->used = n;
  }
  return static_cast<int>(status);
}

}  // namespace trx
