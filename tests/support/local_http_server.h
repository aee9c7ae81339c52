// A tiny HTTP server on 127.0.0.1 for tests of HTTP clients: it serves one connection at a
// time on a thread of its own, records each request as received and answers every request
// with the same reply, then closes the connection.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace trx::test {

class LocalHttpServer {
 public:
  // reply: the bytes sent for each request (status line, headers, body); bodyFill: this many
  // bytes of 'x' sent after them (a large body without holding it in memory).
  explicit LocalHttpServer(std::string reply, size_t bodyFill = 0);
  // Stops the server and waits for its thread.
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  // The port it listens on; 0 when it could not start (reported to GoogleTest).
  int Port() const { return port; }
  // "http://127.0.0.1:<port>".
  std::string Origin() const;
  // The requests received so far, head and body as they came.
  std::vector<std::string> Requests() const;
  // The connections accepted so far.
  int Connections() const;

  // A reply of the status with the body (Content-Length set, connection closed).
  static std::string Reply(int status, const std::string& body,
                           const std::string& extraHeaders = std::string());

 private:
  void Serve();
  void Answer(int fd);

  std::string replyText;
  size_t fill;
  int listenFd = -1;
  int port = 0;
  mutable std::mutex lock;
  std::vector<std::string> requests;
  int connections = 0;
  std::thread thread;
};

}  // namespace trx::test
