// The webhook: at the end of a run, a JSON body made from the user's template and the run's
// report is posted to the user's URL (typically a chat service's incoming webhook).
#pragma once

#include <string>
#include <string_view>

#include "notify/http_client.h"

namespace trx {

// Error text longer than this is cut for the report ...
constexpr size_t kReportErrorsMax = 2000;
// ... to at most this many bytes (on a character boundary) and this line.
constexpr size_t kReportErrorsCut = 1979;
inline constexpr char kTooManyErrors[] = "\ntoo many errors\n";

// The URL of the program's 64-pixel icon, the value of "$(icon)".
inline constexpr char kIconUrl[] = "https://trx.example/icon64.png";

// The run's report: the header of its main-log block, its error text (cut to
// kReportErrorsCut bytes plus kTooManyErrors when longer than kReportErrorsMax) and the
// footer of the block, in this order. The texts are UTF-8 as the main log holds them.
std::string BuildRunReport(std::string_view header, std::string_view errors,
                           std::string_view footer);

// Where and what the webhook posts.
struct WebhookTarget {
  std::string url;   // http or https; empty: nothing is sent
  std::string post;  // the body's template; empty: nothing is sent
  HttpConfig http;
};

// Posts the template with "$(body)" replaced by the JSON-escaped report and "$(icon)" by the
// JSON-escaped icon URL, as "Content-Type: application/json". Sends nothing when the URL or
// the template is empty. Only the host and byte counts are traced; the URL's path and query
// and the body never are. Returns the HTTP status, 0 when nothing was sent or no response came;
// the reply and the error text go to the trace only, as nothing depends on them.
int SendWebhook(const WebhookTarget& target, std::string_view report);

}  // namespace trx
