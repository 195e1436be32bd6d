#include "desktop/asset.hpp"
#include "desktop/asset_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include <poll.h>
#include <sys/socket.h>

#include "core/temp_dir.hpp"

using namespace vellacor::desktop;

TEST(AssetScheme, RangeRequests) {
  struct Case {
    std::optional<std::string> range;
    std::uint64_t size;
    int status;
    std::uint64_t offset, length;
    std::optional<std::string> content_range;
  } cases[] = {
      {std::nullopt, 100, 200, 0, 100, std::nullopt},
      {"bytes=0-9", 100, 206, 0, 10, "bytes 0-9/100"},           // first bytes
      {"bytes=40-59", 100, 206, 40, 20, "bytes 40-59/100"},      // a middle range
      {"bytes=-10", 100, 206, 90, 10, "bytes 90-99/100"},        // suffix
      {"bytes=-500", 100, 206, 0, 100, "bytes 0-99/100"},        // suffix longer than the file
      {"bytes=90-", 100, 206, 90, 10, "bytes 90-99/100"},        // open end
      {"bytes=0-", 100, 206, 0, 100, "bytes 0-99/100"},
      {"bytes=50-200", 100, 206, 50, 50, "bytes 50-99/100"},     // end past the file
      {"bytes=100-", 100, 416, 0, 0, "bytes */100"},             // past the end
      {"bytes=150-160", 100, 416, 0, 0, "bytes */100"},
      {"bytes=-0", 100, 416, 0, 0, "bytes */100"},
      {"bytes=0-0", 0, 416, 0, 0, "bytes */0"},
      {"  bytes=1-2 ", 100, 206, 1, 2, "bytes 1-2/100"},
      {"bytes=5-3", 100, 200, 0, 100, std::nullopt},             // not a range: the whole file
      {"bytes=0-1,5-6", 100, 200, 0, 100, std::nullopt},
      {"items=0-1", 100, 200, 0, 100, std::nullopt},
      {"bytes=a-b", 100, 200, 0, 100, std::nullopt},
      {"bytes=0-99999999999", 1ull << 32, 206, 0, kAssetMaxRangeBytes,
       "bytes 0-" + std::to_string(kAssetMaxRangeBytes - 1) + "/4294967296"},  // a bounded range is capped
  };
  for (const auto& c : cases) {
    auto plan = plan_asset_response("/r/a.wav", c.size, c.range ? std::optional<std::string_view>(*c.range) : std::nullopt);
    const std::string what = c.range.value_or("(no range)");
    EXPECT_EQ(plan.status, c.status) << what;
    EXPECT_EQ(plan.offset, c.offset) << what;
    EXPECT_EQ(plan.length, c.length) << what;
    std::optional<std::string> content_range;
    bool accepts = false;
    for (const auto& [k, v] : plan.headers) {
      if (k == "Content-Range") content_range = v;
      if (k == "Accept-Ranges") accepts = v == "bytes";
    }
    EXPECT_EQ(content_range, c.content_range) << what;
    EXPECT_TRUE(accepts) << what;
    EXPECT_EQ(plan.content_type, "audio/wav");
  }
}

TEST(AssetScheme, PathsAndTypes) {
  EXPECT_EQ(asset_file_path("/%2Fhome%2Fu%2Frec%20one.wav"), std::filesystem::path("/home/u/rec one.wav"));
  EXPECT_EQ(asset_file_path("//home/u/a.wav"), std::filesystem::path("/home/u/a.wav"));
  EXPECT_EQ(asset_file_path("/home/u/a.wav"), std::filesystem::path("/home/u/a.wav"));
  EXPECT_FALSE(asset_file_path("relative%2Fno"));
  EXPECT_FALSE(asset_file_path("/%2Fa%00.wav")) << "no NUL byte";
  EXPECT_FALSE(asset_file_path("/%2Fa%2"));
  EXPECT_FALSE(asset_file_path("/%zz"));
  EXPECT_FALSE(asset_file_path(""));
  struct Case {
    const char* name;
    const char* type;
  } types[] = {{"a.wav", "audio/wav"},  {"a.MP3", "audio/mpeg"}, {"a.m4a", "audio/mp4"}, {"a.mp4", "video/mp4"},
               {"a.ogg", "audio/ogg"},  {"a.flac", "audio/flac"}, {"a.webm", "video/webm"}, {"a.mkv", "video/x-matroska"},
               {"a.mov", "video/quicktime"}, {"a.bin", "application/octet-stream"}, {"noext", "application/octet-stream"}};
  for (const auto& t : types) EXPECT_EQ(asset_content_type(t.name), t.type) << t.name;
}

TEST(AssetScheme, MediaOriginJoinsThePagePolicy) {
  const std::string policy = "default-src 'self'; img-src 'self' data:; media-src 'self' blob: asset:; connect-src 'self'";
  EXPECT_EQ(add_policy_source(policy, "media-src", "http://127.0.0.1:4321"),
            "default-src 'self'; img-src 'self' data:; media-src 'self' blob: asset: http://127.0.0.1:4321; connect-src 'self'");
  EXPECT_EQ(add_policy_source("default-src 'self'", "media-src", "http://127.0.0.1:1"),
            "default-src 'self'; media-src http://127.0.0.1:1");
  // A directive whose name only begins the same is another directive.
  EXPECT_EQ(add_policy_source("media-srcx a; media-src b", "media-src", "c"), "media-srcx a; media-src b c");
}

// ------------------------------------------------------------- media server --

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

std::uint16_t port_of(const std::string& origin) {
  return static_cast<std::uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
}

// Whether the server ends the connection within `limit` (nothing else is
// expected on it).
bool closed_within(tcp::socket& s, std::chrono::milliseconds limit) {
  pollfd p{s.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char byte;
  const auto n = ::recv(s.native_handle(), &byte, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

struct Answer {
  int status = 0;  // 0: the server closed the connection without an answer
  std::string body;
  bool closed_after = false;
};

// One GET on a connection of its own; `await_close`: then wait whether the
// server ends the connection.
Answer get(std::uint16_t port, const std::string& target, bool await_close = false) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::address_v4::loopback(), port});
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  boost::system::error_code ec;
  asio::write(s, asio::buffer(req), ec);
  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64u << 20);
  http::read(s, buf, parser, ec);
  const auto& res = parser.get();
  if (ec) return {};
  Answer a{static_cast<int>(res.result_int()), res.body(), false};
  // Well before the server's own 10 s for a next request.
  if (await_close) a.closed_after = closed_within(s, 3s);
  return a;
}

std::string encode(const std::filesystem::path& p) {
  std::string out;
  for (char c : p.string()) out += c == '/' ? std::string("%2F") : std::string(1, c);
  return out;
}

struct MediaFixture {
  vellacor::core::TempDir tmp;
  std::filesystem::path mine = tmp.path() / "main.wav", theirs = tmp.path() / "chat.wav";
  std::atomic<int> consulted{0};

  MediaFixture() {
    std::ofstream(mine, std::ios::binary) << "RIFF-main";
    std::ofstream(theirs, std::ios::binary) << "RIFF-chat";
  }
  AssetServer::Allowed allowed() {
    return [this](const std::string& label, const std::filesystem::path& p) {
      ++consulted;
      return (label == "main" && p == mine) || (label == "chat_overlay" && p == theirs);
    };
  }
};

}  // namespace

TEST(MediaServer, EachWindowReadsThroughItsOwnPrefixOnly) {
  MediaFixture f;
  auto server = AssetServer::start(f.allowed());
  ASSERT_TRUE(server) << server.error();
  auto& srv = **server;
  const std::string main_base = srv.base_for("main"), chat_base = srv.base_for("chat_overlay");
  EXPECT_EQ(srv.base_for("main"), main_base) << "one prefix per window, kept";
  ASSERT_TRUE(main_base.starts_with(srv.origin() + "/"));
  const std::string main_prefix = main_base.substr(srv.origin().size()), chat_prefix = chat_base.substr(srv.origin().size());
  EXPECT_EQ(main_prefix.size(), 33u) << "128 random bits";
  EXPECT_NE(main_prefix, chat_prefix);
  const auto port = port_of(srv.origin());

  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {main_prefix + "/" + encode(f.mine), 200, "RIFF-main"},
      {chat_prefix + "/" + encode(f.theirs), 200, "RIFF-chat"},
      {main_prefix + "/" + encode(f.theirs), 403, ""},  // another window's file
      {chat_prefix + "/" + encode(f.mine), 403, ""},
      {main_prefix + "/" + encode(f.tmp.path() / "none" / ".." / "chat.wav"), 403, ""},  // out through ".."
      {main_prefix + "/" + encode(f.tmp.path() / "other.wav"), 403, ""},               // outside the scope
      {main_prefix + "/relative.wav", 403, ""},
  };
  for (const auto& c : cases) {
    auto a = get(port, c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.body, c.body) << c.target;
  }
  // A prefix no window holds, or none: refused before the scope is asked,
  // and the connection ends.
  const int asked = f.consulted.load();
  for (const std::string& target : {"/" + std::string(32, '0') + "/" + encode(f.mine), "/" + encode(f.mine),
                                    main_prefix.substr(0, 20) + "/" + encode(f.mine), std::string("/")}) {
    auto a = get(port, target, true);
    EXPECT_EQ(a.status, 404) << target;
    EXPECT_TRUE(a.closed_after) << target;
  }
  EXPECT_EQ(f.consulted.load(), asked);
}

TEST(MediaServer, BoundsConnectionsAndDropsIdleAndSlowClients) {
  MediaFixture f;
  AssetServer::Limits limits;
  limits.max_connections = 4;
  limits.request_timeout = 400ms;
  limits.write_timeout = 400ms;
  auto server = AssetServer::start(f.allowed(), limits);
  ASSERT_TRUE(server) << server.error();
  auto& srv = **server;
  const auto port = port_of(srv.origin());
  const std::string base = srv.base_for("main").substr(srv.origin().size());

  // Many idle connections: no thread each, no more than the cap held, and
  // the held ones dropped once they sent nothing in time.
  const auto threads = thread_count();
  asio::io_context io;
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 60; ++i) {
    idle.emplace_back(io);
    idle.back().connect({asio::ip::address_v4::loopback(), port});
  }
  EXPECT_TRUE(wait_until([&] { return srv.connections() == 4; })) << srv.connections();
  EXPECT_EQ(thread_count(), threads);
  std::size_t closed = 0;
  for (auto& s : idle) closed += closed_within(s, 5s);
  EXPECT_EQ(closed, idle.size());
  EXPECT_TRUE(wait_until([&] { return srv.connections() == 0; }));
  idle.clear();

  // A header trickled a byte at a time is cut off at the deadline, not reset
  // by every byte.
  {
    tcp::socket s(io);
    s.connect({asio::ip::address_v4::loopback(), port});
    const std::string req = "GET " + base + "/" + encode(f.mine) + " HTTP/1.1\r\nX-Slow: " + std::string(200, 'a');
    std::size_t sent = 0;
    boost::system::error_code ec;
    for (; sent < req.size() && !ec; ++sent) {
      asio::write(s, asio::buffer(req.data() + sent, 1), ec);
      std::this_thread::sleep_for(20ms);  // 200 bytes: 4 s, ten times the deadline
    }
    EXPECT_LT(sent, req.size()) << "the trickling client was never cut off";
  }
  EXPECT_TRUE(wait_until([&] { return srv.connections() == 0; }));

  // A client that stops reading a long answer is dropped; meanwhile a
  // connection beyond the cap is closed unanswered, and afterwards served.
  const auto big = f.tmp.path() / "big.wav";
  std::ofstream(big).close();
  std::filesystem::resize_file(big, 16u << 20);
  auto allow_big = AssetServer::start([&](const std::string&, const std::filesystem::path& p) { return p == big; },
                                      AssetServer::Limits{1, 2, 400ms, 400ms});
  ASSERT_TRUE(allow_big);
  auto& one = **allow_big;
  const auto one_port = port_of(one.origin());
  const std::string one_base = one.base_for("main").substr(one.origin().size());
  tcp::socket stalled(io);
  stalled.open(tcp::v4());
  stalled.set_option(asio::socket_base::receive_buffer_size(4096));
  stalled.connect({asio::ip::address_v4::loopback(), one_port});
  asio::write(stalled, asio::buffer("GET " + one_base + "/" + encode(big) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Its answer has begun: a connection that is answering does not make room.
  pollfd answering{stalled.native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&answering, 1, 5000), 1);
  EXPECT_EQ(get(one_port, one_base + "/" + encode(big)).status, 0) << "beyond the cap: closed at once";
  EXPECT_TRUE(wait_until([&] { return one.connections() == 0; })) << "the stalled reader still holds its connection";
  auto after = get(one_port, one_base + "/" + encode(big) + "?again");
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body.size(), 16u << 20);
}

// Idle connections of another program, up to the cap and beyond, do not keep
// a window's player out: those that only wait make room, the oldest first,
// while a connection in the middle of an answer, and one a window's player
// keeps for its next request, stay.
TEST(MediaServer, IdleConnectionsMakeRoomForAWindowsRequests) {
  MediaFixture f;
  const auto big = f.tmp.path() / "big.wav";
  std::ofstream(big).close();
  std::filesystem::resize_file(big, 4u << 20);
  // The usual cap; deadlines no loaded machine reaches while the test runs.
  auto server = AssetServer::start(
      [&](const std::string& label, const std::filesystem::path& p) {
        return label == "main" && (p == f.mine || p == big);
      },
      AssetServer::Limits{32, 2, 60s, 60s});
  ASSERT_TRUE(server) << server.error();
  auto& srv = **server;
  const auto port = port_of(srv.origin());
  const std::string base = srv.base_for("main").substr(srv.origin().size());
  const tcp::endpoint at{asio::ip::address_v4::loopback(), port};
  asio::io_context io;

  // A playback under way: the answer has started and waits, mostly unread.
  tcp::socket playing(io);
  playing.open(tcp::v4());
  playing.set_option(asio::socket_base::receive_buffer_size(4096));
  playing.connect(at);
  asio::write(playing, asio::buffer("GET " + base + "/" + encode(big) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  pollfd p{playing.native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  // A player's connection kept open for its next request.
  tcp::socket kept(io);
  kept.connect(at);
  boost::beast::flat_buffer kept_buf;
  auto ask_kept = [&] {
    asio::write(kept, asio::buffer("GET " + base + "/" + encode(f.mine) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    http::response<http::string_body> res;
    boost::system::error_code ec;
    http::read(kept, kept_buf, res, ec);
    return ec ? std::string("failed: ") + ec.message() : res.body();
  };
  ASSERT_EQ(ask_kept(), "RIFF-main");

  std::vector<tcp::socket> idle;
  for (int i = 0; i < 40; ++i) {
    idle.emplace_back(io);
    idle.back().connect(at);
  }
  auto a = get(port, base + "/" + encode(f.mine));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "RIFF-main");
  EXPECT_EQ(ask_kept(), "RIFF-main") << "idle connections that never named a window go first";
  EXPECT_TRUE(closed_within(idle.front(), 3s)) << "the oldest idle connection made room";
  EXPECT_FALSE(closed_within(idle.back(), 100ms)) << "the newest idle connection is kept";
  EXPECT_TRUE(wait_until([&] { return srv.connections() <= 32; })) << srv.connections();

  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64u << 20);
  boost::system::error_code ec;
  http::read(playing, buf, parser, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(parser.get().result_int(), 200u);
  EXPECT_EQ(parser.get().body().size(), 4u << 20) << "the playback under way was never cut";
}
