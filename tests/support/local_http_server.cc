#include "tests/support/local_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace trx::test {
namespace {

// Length of the body the head announces (0 without Content-Length).
size_t ContentLength(const std::string& head) {
  // The name includes the CRLF that ends the line before it, so a header merely containing the
  // text does not match.
  static const char kName[] = "\r\ncontent-length:";
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t at = lower.find(kName);
  if (at == std::string::npos) return 0;
  // sizeof kName - 1 skips the name without its terminating null. strtoull skips the space after
  // the colon, and a value that is not a number gives 0.
  return std::strtoull(head.c_str() + at + sizeof kName - 1, nullptr, 10);
}

bool SendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL makes a peer that has closed give an error (EPIPE) instead of raising SIGPIPE
    // in the test process.
    ssize_t sent = send(fd, data, n, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    n -= static_cast<size_t>(sent);
  }
  return true;
}

}  // namespace

LocalHttpServer::LocalHttpServer(std::string reply, size_t bodyFill)
    : replyText(std::move(reply)), fill(bodyFill) {
  listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // sin_port stays 0, so bind lets the kernel pick a free port, and getsockname reads the chosen
  // port back into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listenFd < 0 || bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listenFd, 8) != 0 ||
      getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "local HTTP server: " << std::strerror(errno);
    return;
  }
  port = ntohs(addr.sin_port);
  thread = std::thread([this] { Serve(); });
}

LocalHttpServer::~LocalHttpServer() {
  // Shutting the listening socket down wakes the thread from accept.
  if (listenFd >= 0) shutdown(listenFd, SHUT_RDWR);
  if (thread.joinable()) thread.join();
  if (listenFd >= 0) close(listenFd);
}

std::string LocalHttpServer::Origin() const { return "http://127.0.0.1:" + std::to_string(port); }

std::vector<std::string> LocalHttpServer::Requests() const {
  std::lock_guard<std::mutex> hold(lock);
  return requests;
}

int LocalHttpServer::Connections() const {
  std::lock_guard<std::mutex> hold(lock);
  return connections;
}

std::string LocalHttpServer::Reply(int status, const std::string& body,
                                   const std::string& extraHeaders) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
         extraHeaders + "\r\n" + body;
}

void LocalHttpServer::Serve() {
  for (;;) {
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    {
      std::lock_guard<std::mutex> hold(lock);
      ++connections;
    }
    Answer(fd);
    close(fd);
  }
}

void LocalHttpServer::Answer(int fd) {
  std::string request;
  size_t headEnd = std::string::npos;
  char buf[16384];
  for (;;) {
    if (headEnd == std::string::npos) headEnd = request.find("\r\n\r\n");
    if (headEnd != std::string::npos &&
        request.size() >= headEnd + 4 + ContentLength(request.substr(0, headEnd + 2))) {
      break;
    }
    ssize_t got = recv(fd, buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    // A peer that closes early, or a receive error, ends reading; the partial request is still
    // recorded and answered.
    if (got <= 0) break;
    request.append(buf, static_cast<size_t>(got));
  }
  {
    std::lock_guard<std::mutex> hold(lock);
    requests.push_back(request);
  }
  if (!SendAll(fd, replyText.data(), replyText.size())) return;
  // The fill is streamed in buffer-sized chunks. For example, a fill of 40000 goes out as 16384,
  // 16384 and 7232 bytes.
  std::string chunk(sizeof buf, 'x');
  for (size_t left = fill; left > 0;) {
    size_t n = left < chunk.size() ? left : chunk.size();
    if (!SendAll(fd, chunk.data(), n)) return;  // the client gave up
    left -= n;
  }
}

}  // namespace trx::test
