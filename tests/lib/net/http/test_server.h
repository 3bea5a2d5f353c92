// A small HTTP/1.1 server on loopback for client tests, plain or TLS with a
// certificate authority made by the test. One thread per connection, one
// request per connection.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace morvia::testing {

// A CA and a server certificate for 127.0.0.1 and localhost, written as PEM
// files into `dir`.
struct TestCa {
  std::string caFile;
  std::string certFile;
  std::string keyFile;
  static TestCa Create(const std::string& dir);
};

struct HttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::map<std::string, std::string> query;    // decoded
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string Header(const std::string& lowerName) const;
  std::string Query(const std::string& name) const;
};

class Connection;

class ResponseWriter {
 public:
  explicit ResponseWriter(Connection& conn) : conn_(conn) {}
  // A whole response with Content-Length.
  void Send(int status, std::string_view body,
            const std::vector<std::pair<std::string, std::string>>& headers = {});
  // A chunked response: Begin, any number of Chunk, then End (or nothing, to
  // cut the stream without its final chunk).
  void Begin(int status, const std::vector<std::pair<std::string, std::string>>& headers = {});
  bool Chunk(std::string_view data);
  void End();
  // Whether the client has closed its side or the server is stopping.
  bool Gone() const;

 private:
  Connection& conn_;
};

using Handler = std::function<void(const HttpRequest&, ResponseWriter&)>;

class TestServer {
 public:
  // TLS when `ca` is given.
  explicit TestServer(Handler handler, const TestCa* ca = nullptr);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int Port() const { return port_; }
  std::string Url() const;  // scheme://127.0.0.1:port
  // Stops accepting (connections are refused from now on) and ends open ones.
  void Stop();
  int Requests() const { return requests_.load(); }

 private:
  void acceptLoop();
  void serve(int fd);

  Handler handler_;
  void* ctx_ = nullptr;  // SSL_CTX
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::thread acceptThread_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> openFds_;
  friend class Connection;
  friend class ResponseWriter;
};

// A temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& Path() const { return path_; }
  std::string Write(const std::string& name, std::string_view content) const;

 private:
  std::string path_;
};

}  // namespace morvia::testing
