// The webhook's report and its post.
#include "notify/webhook.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/local_http_server.h"

namespace trx {
namespace {

// Header, errors and footer are joined with no separator added. Errors of exactly kReportErrorsMax
// bytes are kept whole, with no marker.
TEST(RunReportTest, JoinsHeaderErrorsFooter) {
  EXPECT_EQ(BuildRunReport("H\r\n", "E1\r\nE2\r\n", "F\r\n"), "H\r\nE1\r\nE2\r\nF\r\n");
  EXPECT_EQ(BuildRunReport("H", "", "F"), "HF");
  const std::string limit(kReportErrorsMax, 'e');  // at the limit: kept whole
  EXPECT_EQ(BuildRunReport("", limit, ""), limit);
}

// Past the limit, at most 1979 error bytes are kept, followed by "\ntoo many errors\n" and then
// the footer.
TEST(RunReportTest, LongErrorsAreCutOnACharacterBoundary) {
  // Two-byte characters: byte 1979 is the first half of one, so the cut keeps 1978 bytes.
  std::string errors;
  while (errors.size() < 5000) errors += "\xC3\xA9";
  std::string report = BuildRunReport("H", errors, "F");
  EXPECT_EQ(report, "H" + errors.substr(0, 1978) + "\ntoo many errors\nF");

  // Single bytes: exactly 1979 kept.
  report = BuildRunReport("", std::string(kReportErrorsMax + 1, 'e'), "");
  EXPECT_EQ(report, std::string(1979, 'e') + "\ntoo many errors\n");
}

// Webhook posts need the HTTP client initialised first.
class WebhookTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(InitHttpClient()); }
};

// The body is JSON-escaped before insertion, with quotes and backslashes escaped and CRLF turned
// into \n. $(icon) is filled with a built-in URL whose slashes are escaped like any value, and
// $(nope) stays literal. The URL's path and query are sent unchanged.
TEST_F(WebhookTest, PostsTheExpandedTemplateAsJson) {
  test::LocalHttpServer server(test::LocalHttpServer::Reply(200, "ok"));
  WebhookTarget target;
  target.url = server.Origin() + "/hooks/T0/B1?key=s3cret";
  target.post = "{\"text\":\"$(body)\",\"icon\":\"$(icon)\",\"n\":\"$(nope)\"}";
  EXPECT_EQ(SendWebhook(target, "a \"q\" b\\c\r\nline2\r\n"), 200);
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& r = requests[0];
  EXPECT_EQ(r.rfind("POST /hooks/T0/B1?key=s3cret HTTP/1.1\r\n", 0), 0u) << r;
  EXPECT_NE(r.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << r;
  std::string body = r.substr(r.find("\r\n\r\n") + 4);
  EXPECT_EQ(body,
            "{\"text\":\"a \\\"q\\\" b\\\\c\\nline2\\n\",\"icon\":\"https:\\/\\/trx.example\\/"
            "icon64.png\",\"n\":\"$(nope)\"}");
}

// A missing template or an empty URL returns 0 without any connection.
TEST_F(WebhookTest, EmptyUrlOrTemplateSendsNothing) {
  test::LocalHttpServer server(test::LocalHttpServer::Reply(200, ""));
  WebhookTarget target;
  target.url = server.Origin() + "/";
  EXPECT_EQ(SendWebhook(target, "r"), 0);  // no template
  target.url.clear();
  target.post = "$(body)";
  EXPECT_EQ(SendWebhook(target, "r"), 0);
  EXPECT_EQ(server.Connections(), 0);
}

}  // namespace
}  // namespace trx
