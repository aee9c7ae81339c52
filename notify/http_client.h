// A small synchronous HTTP(S) client: one call posts one body and collects the whole reply.
//
// Every call uses handles of its own, so calls may run on several threads at once.
// InitHttpClient and SetUserAgent run once at start-up, before any other thread and request.
//
// What a call never does: follow a redirect, use a scheme other than http or https (also
// after a redirect or through a proxy's answer), send a URL's user name or password as
// credentials, accept a certificate it cannot verify, repeat a failed https request over http,
// or write a URL's path, query or user information or a body to a trace or an error text (a
// chat service's webhook URL carries its credential in the path). Proxies come from the
// usual environment variables (http_proxy, https_proxy, all_proxy, no_proxy).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "foundation/dyn_buf.h"

namespace trx {

// Option bits of HttpRequest. The value 0 means: https for a bare host name, a JSON body.
constexpr uint32_t HTTP_OPT_HTTPS = 0x4;  // a bare host name is reached over https
constexpr uint32_t HTTP_OPT_FORM = 0x20;  // the body is a form, not JSON

// The largest reply body a call collects (100 MB).
constexpr size_t kHttpReplyMax = 0x6400000;
// Time limits of a call without a time-out of its own.
constexpr int kHttpConnectTimeoutSec = 30;
constexpr int kHttpTotalTimeoutSec = 120;

// How a call reaches its server.
struct HttpConfig {
  // A file of CA certificates trusted instead of the system's; empty: the system's.
  std::string caFile;
  // Seconds the whole call may take (connecting takes at most 30 of them); 0 or less: 30 s to
  // connect and 120 s in all.
  int timeoutSec = 0;
  // Polled during the transfer (at least once a second); true ends the call
  // ("HttpSendRequest err 42"). Empty: the call runs to its end or time-out.
  std::function<bool()> stopRequested;
};

// Starts the HTTP library (once per process; later calls return the first result). Returns
// false when it cannot start; requests then fail with "InternetOpen err".
bool InitHttpClient();

// Sets the user agent every request sends to "<product> (<system> <release>; <machine>)",
// e.g. "Tarvonix ver1.2.3(x64) (Linux 6.1.0-18-amd64; x86_64)".
void SetUserAgent(std::string_view product);
// The user agent set by SetUserAgent; empty before.
const std::string& UserAgent();

// Posts body to address and collects the reply, whatever its status.
//   address: a full URL ("http://host:port/path?query", it contains "://"), or a bare host
//     name, reached over https or http as options say, with path as the request target;
//   path: the target with a bare host name (nullptr: "/"); unused with a full URL;
//   reply (may be nullptr): on a complete reply, the body plus a terminating zero, `used`
//     being the body's length;
//   errText (may be nullptr): set to the reason on failure, "" on success:
//     "URL parse err %d\n" (a malformed URL or a scheme other than http and https; nothing is
//     sent), "InternetOpen err %d\n" (no transfer handle), "InternetConnect err %d\n" (the
//     server could not be reached), "HttpSendRequest err %d\n" (any other transfer failure,
//     TLS and time-outs included), "vbuf grow err %d\n" (the reply outgrew kHttpReplyMax);
//     the numbers are the HTTP library's error codes.
// Returns the HTTP status code, or 0 when no response was obtained. A call that failed after
// the status arrived returns that status with the reason in errText.
int HttpRequest(std::string_view address, const char* path, std::string_view body, DynBuf* reply,
                std::string* errText, uint32_t options, const HttpConfig& config = {});

}  // namespace trx
