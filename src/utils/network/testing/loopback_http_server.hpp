#pragma once
// A real HTTP/1.1 server on 127.0.0.1 and a port chosen by the system, for
// tests of network clients. It records every request byte for byte and
// answers with whatever the test scripts: a response, raw bytes, silence, or
// a closed connection.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vellacor::network::test_support {

struct CapturedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in wire order, names as sent
  std::string body;
  std::string raw;  // head and body exactly as received

  // The first header of that name (any letter case).
  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
  std::vector<std::string> header_names() const;
};

struct ScriptedReply {
  enum class Kind { respond, raw, hang, close, stream };
  // Writes raw bytes as the test wishes (pauses included); false once the
  // client has gone.
  using Send = std::function<bool(std::string_view)>;
  Kind kind = Kind::respond;
  std::uint16_t status = 200;
  std::string reason = "OK";
  std::string content_type = "application/json";
  std::string body;
  std::string raw_bytes;
  std::function<void(const Send&)> writer;

  static ScriptedReply json(std::uint16_t status, std::string body, std::string reason = "");
  // Written as they are; the connection closes afterwards.
  static ScriptedReply raw(std::string bytes);
  // Never answers; the connection stays open until the client leaves.
  static ScriptedReply hang();
  // Closes the connection without a byte of answer.
  static ScriptedReply close();
  // `writer` produces the whole answer, head included, on the server thread;
  // the connection closes when it returns.
  static ScriptedReply stream(std::function<void(const Send&)> writer);
};

class LoopbackHttpServer {
 public:
  using Handler = std::function<ScriptedReply(const CapturedRequest&)>;

  explicit LoopbackHttpServer(Handler handler);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>"

  std::vector<CapturedRequest> requests() const;
  // Waits until `count` requests have arrived; false when the deadline passes.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;
  // Waits until the client has closed a connection the server was holding.
  bool wait_for_client_gone(std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;

 private:
  void serve();
  void handle_connection(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;  // eventfd: wakes the server thread for shut-down
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<CapturedRequest> requests_;
  std::size_t clients_gone_ = 0;
  std::thread thread_;
};

// A loopback port on which nothing listens, held for the object's life so
// that no one else takes it: connecting to it is refused.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::uint16_t port() const { return port_; }
  std::string url() const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace vellacor::network::test_support
