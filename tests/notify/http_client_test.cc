// The HTTP client against a tiny server on 127.0.0.1.
#include "notify/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/case_name.h"
#include "tests/support/local_http_server.h"

namespace trx {
namespace {

using test::LocalHttpServer;

// Fixture for every client test. SetUp stops the test if the client cannot be initialised, then
// sets the user agent that the test below expects as the prefix of the sent User-Agent header.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(InitHttpClient());
    SetUserAgent("Tarvonix ver9.8.7(x64)");
  }
  static std::string Header(const std::string& request, const std::string& name) {
    size_t at = request.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "<none>";
    at += name.size() + 4;
    return request.substr(at, request.find("\r\n", at) - at);
  }
  // Everything after the first blank line is the request body.
  static std::string Body(const std::string& request) {
    return request.substr(request.find("\r\n\r\n") + 4);
  }
};

// Checks that a full URL's path and query (with %2F left encoded) go out unchanged, that Host
// carries the port, and that the reply comes back NUL-terminated.
TEST_F(HttpClientTest, PostsToTheUrlWithItsPortAndQuery) {
  LocalHttpServer server(LocalHttpServer::Reply(201, "{\"ok\":true}"));
  DynBuf reply;
  // Starts non-empty so the check below shows that a successful request clears err.
  std::string err = "stale";
  int status =
      HttpRequest(server.Origin() + "/a/b?x=1&y=%2F", nullptr, "{\"k\":1}", &reply, &err, 0);
  EXPECT_EQ(status, 201);
  EXPECT_EQ(err, "");
  ASSERT_NE(reply.data, nullptr);
  EXPECT_EQ(std::string(reply.data, reply.used), "{\"ok\":true}");
  // The byte just past `used` must be a terminator, so reply.data can be read as a C string.
  EXPECT_EQ(reply.data[reply.used], '\0');
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& r = requests[0];
  // rfind(prefix, 0) == 0 is a starts-with test.
  EXPECT_EQ(r.rfind("POST /a/b?x=1&y=%2F HTTP/1.1\r\n", 0), 0u) << r;
  EXPECT_EQ(Header(r, "Host"), "127.0.0.1:" + std::to_string(server.Port()));
  EXPECT_EQ(Header(r, "Content-Type"), "application/json");
  // The client must not send an Expect header with the POST.
  EXPECT_EQ(Header(r, "Expect"), "<none>");
  EXPECT_EQ(Header(r, "User-Agent").rfind("Tarvonix ver9.8.7(x64) (Linux ", 0), 0u);
  EXPECT_EQ(Body(r), "{\"k\":1}");
}

// A host with no scheme takes its path and query from the second argument. HTTP_OPT_FORM switches
// the Content-Type away from JSON. A null err pointer is accepted.
TEST_F(HttpClientTest, BareHostTakesThePathAndTheFormOption) {
  LocalHttpServer server(LocalHttpServer::Reply(200, ""));
  DynBuf reply;
  std::string host = "127.0.0.1:" + std::to_string(server.Port());
  // The status is the return value.
  EXPECT_EQ(HttpRequest(host, "/up?v=1", "a=b", &reply, nullptr, HTTP_OPT_FORM), 200);
  // A reply of no bytes is an empty, terminated buffer.
  ASSERT_NE(reply.data, nullptr);
  EXPECT_EQ(reply.used, 0u);
  EXPECT_EQ(reply.data[0], '\0');
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].rfind("POST /up?v=1 HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(Header(requests[0], "Content-Type"), "application/x-www-form-urlencoded");
}

// The user and password part of a URL is dropped: no Authorization header is sent and the name
// appears nowhere in the request. Null reply and err pointers and an empty body are accepted.
TEST_F(HttpClientTest, UserInformationIsNeverSent) {
  LocalHttpServer server(LocalHttpServer::Reply(200, ""));
  std::string url = "http://alice:pw@127.0.0.1:" + std::to_string(server.Port()) + "/p";
  EXPECT_EQ(HttpRequest(url, nullptr, "", nullptr, nullptr, 0), 200);
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(Header(requests[0], "Authorization"), "<none>");
  EXPECT_EQ(requests[0].find("alice"), std::string::npos);
}

// A 500 body is still collected. A 302 is returned as the status without following Location.
TEST_F(HttpClientTest, RepliesAreCollectedWhateverTheStatusAndRedirectsNotFollowed) {
  LocalHttpServer failing(LocalHttpServer::Reply(500, "boom"));
  DynBuf reply;
  EXPECT_EQ(HttpRequest(failing.Origin() + "/", nullptr, "x", &reply, nullptr, 0), 500);
  EXPECT_EQ(std::string(reply.data, reply.used), "boom");

  // Location points at the first server, so a followed redirect would raise that server's
  // connection count.
  LocalHttpServer redirecting(
      LocalHttpServer::Reply(302, "", "Location: " + failing.Origin() + "/elsewhere\r\n"));
  EXPECT_EQ(HttpRequest(redirecting.Origin() + "/", nullptr, "x", nullptr, nullptr, 0), 302);
  // Each server saw exactly the one connection made to it directly.
  EXPECT_EQ(redirecting.Connections(), 1);
  EXPECT_EQ(failing.Connections(), 1);
}

// One URL the client must refuse before connecting, with the exact error text expected.
struct RefusedCase {
  const char* name;
  const char* url;  // "PORT" stands for the server's port
  const char* err;
};
// Prints only the case name, so gtest output stays short and readable.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class HttpRefusedUrlTest : public HttpClientTest,
                           public ::testing::WithParamInterface<RefusedCase> {};

// Nothing reaches the network for a URL that is not http or https, or not a URL at all.
TEST_P(HttpRefusedUrlTest, NoConnection) {
  // A live server on a real port makes the zero-connection check meaningful: an accepted URL would
  // have reached it.
  LocalHttpServer server(LocalHttpServer::Reply(200, ""));
  std::string url = GetParam().url;
  size_t at = url.find("PORT");
  if (at != std::string::npos) url.replace(at, 4, std::to_string(server.Port()));
  std::string err;
  DynBuf reply;
  // A refused URL gives status 0, an error text ending in a newline, and leaves reply.data null.
  EXPECT_EQ(HttpRequest(url, nullptr, "x", &reply, &err, 0), 0);
  EXPECT_EQ(err, GetParam().err);
  EXPECT_EQ(reply.data, nullptr);
  EXPECT_EQ(server.Connections(), 0);
}

// The three non-http schemes share one expected error text, while the out-of-range port and the
// space in the host each expect their own.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpRefusedUrlTest,
    ::testing::Values(RefusedCase{"ftp", "ftp://127.0.0.1:PORT/x", "URL parse err 5\n"},
                      RefusedCase{"file", "file:///etc/passwd", "URL parse err 5\n"},
                      RefusedCase{"unknown_scheme", "xyz://127.0.0.1:PORT/", "URL parse err 5\n"},
                      RefusedCase{"bad_port", "http://127.0.0.1:99999/", "URL parse err 4\n"},
                      RefusedCase{"space_in_host", "http://a b:PORT/", "URL parse err 21\n"}),
    test::CaseName());

// Binding to port 0 lets the kernel pick a free port, getsockname reads which one, and closing the
// socket leaves that port with no listener.
TEST_F(HttpClientTest, ClosedPortIsAConnectionFailure) {
  // A port that was just free and has nobody listening.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zero-filling leaves sin_port at 0, which asks bind for any free port.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // Without listen() nothing ever accepted on the port, so the connect below is refused.
  close(fd);
  std::string err;
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  EXPECT_EQ(HttpRequest(url, nullptr, "x", nullptr, &err, 0), 0);
  EXPECT_EQ(err, "InternetConnect err 7\n");
}

// The body is one byte over kHttpReplyMax. The status is still returned, but err holds the grow
// error and the reply buffer is released rather than truncated.
TEST_F(HttpClientTest, ReplyOverTheCapEndsWithTheGrowErrorAndKeepsTheStatus) {
  const size_t bodySize = kHttpReplyMax + 1;
  // This constructor takes a raw response head plus a body size, not a Reply.
  LocalHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bodySize) +
                             "\r\nConnection: close\r\n\r\n",
                         bodySize);
  DynBuf reply;
  std::string err;
  EXPECT_EQ(HttpRequest(server.Origin() + "/", nullptr, "", &reply, &err, 0), 200);
  EXPECT_EQ(err, "vbuf grow err 23\n");
  // Nothing partial is handed back.
  EXPECT_EQ(reply.data, nullptr);
}

}  // namespace
}  // namespace trx
