/*
 * Builds the run's report and posts it to the webhook. The error part of the report is first cut
 * by byte size. The report and the icon URL are then JSON-escaped into template variables.
 * ExpandTemplate puts them into the user's body, and HttpRequest sends the result.
 */
#include "notify/webhook.h"

#include "foundation/text_conv.h"
#include "foundation/trace.h"
#include "notify/json_escape.h"
#include "notify/template_expand.h"

namespace trx {

std::string BuildRunReport(std::string_view header, std::string_view errors,
                           std::string_view footer) {
  std::string report(header);
  // An error text of exactly 2000 bytes is kept whole. One of 2001 bytes is cut to at most 1979
  // bytes on a character boundary, and kTooManyErrors follows.
  if (errors.size() > kReportErrorsMax) {
    report.append(errors.substr(0, Utf8CutLength(errors.data(), errors.size(), kReportErrorsCut)));
    report += kTooManyErrors;
  } else {
    report.append(errors);
  }
  report.append(footer);
  return report;
}

int SendWebhook(const WebhookTarget& target, std::string_view report) {
  if (target.url.empty() || target.post.empty()) return 0;
  TemplateVars vars;
  // Values are escaped before expansion, because the template places them between the quotes of
  // JSON strings.
  vars.emplace("$(body)", JsonEscape(report));
  vars.emplace("$(icon)", JsonEscape(kIconUrl));
  std::string body = ExpandTemplate(target.post, vars);
  Trace("webhook: body of %zu bytes\n", body.size());
  std::string err;
  DynBuf reply;
  int status = HttpRequest(target.url, nullptr, body, &reply, &err, 0, target.http);
  // The error text names no part of the URL; the reply is the server's and is not shown.
  Trace("webhook: status=%d reply_len=%zu %s", status, reply.used,
        err.empty() ? "\n" : err.c_str());
  return status;
}

}  // namespace trx
