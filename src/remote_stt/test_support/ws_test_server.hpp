#pragma once
// A loopback WebSocket server for tests, plain or TLS, on 127.0.0.1 port 0.
// Each accepted connection runs the next script of a list on a thread of its
// own, with blocking Beast calls; the server records what each connection
// received so that tests can assert the exact wire traffic.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "remote_stt/test_support/test_cert.hpp"

namespace vellacor::remote_stt::test_support {

struct Message {
  enum class Kind { text, binary, close, eof, error };
  Kind kind;
  std::string data;  // payload; the close reason; the error text
  bool operator==(const Message&) const = default;
};

struct ConnRecord {
  std::string target;                        // request path and query
  std::optional<std::string> authorization;  // the header, when sent
  std::vector<Message> received;
  std::string script_error;  // a failed server-side call, if any
  bool finished = false;
};

// What a script does with one connection; calls block.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual void accept() = 0;                   // completes the WebSocket upgrade
  virtual void reject(unsigned status) = 0;    // answers the upgrade with an HTTP error
  virtual void send_text(std::string_view text) = 0;
  virtual Message read() = 0;                  // the next message, recorded
  // A close frame with the normal code and this reason, or without payload.
  virtual void close(std::optional<std::string> reason) = 0;
  virtual void drop(bool reset = false) = 0;   // TCP close (RST when reset), no close frame
  virtual void hold() = 0;                     // reads raw bytes until the client goes away

  // Reads until this text message arrives; false when the connection ended first.
  bool read_until_text(std::string_view text);
  // Reads until the connection ends.
  void drain();
};

class WsTestServer {
 public:
  using Script = std::function<void(Conn&)>;
  // Connections past the last script are accepted and closed at once.
  explicit WsTestServer(std::vector<Script> scripts, std::optional<TlsIdentity> tls = std::nullopt);
  ~WsTestServer();
  WsTestServer(const WsTestServer&) = delete;
  WsTestServer& operator=(const WsTestServer&) = delete;

  std::uint16_t port() const;
  std::string url(std::string_view path = "/api/ws/audio") const;
  // Waits until connection `index` ran its script to the end; its record.
  ConnRecord wait_done(std::size_t index, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::size_t connection_count() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vellacor::remote_stt::test_support
