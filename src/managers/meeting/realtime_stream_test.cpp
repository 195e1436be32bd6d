// The realtime stream thread between a sample channel and a real realtime
// session on a loopback service: what reaches the wire, frame by frame.
#include "managers/meeting/realtime_stream.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "remote_stt/protocol.hpp"
#include "remote_stt/test_support/ws_test_server.hpp"

namespace vellacor::managers::meeting {
namespace {

using namespace std::chrono_literals;
using remote_stt::test_support::Conn;
using remote_stt::test_support::Message;
using remote_stt::test_support::WsTestServer;

// Values climb from -0.5 in steps of 0.001 and repeat after 1000 samples, so lost or swapped
// samples change the bytes compared below.
std::vector<float> ramp(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i % 1000) / 1000.0f - 0.5f;
  return v;
}

TEST(RealtimeStreamThreadTest, SendsEveryCompleteFrameAtSixteenKilohertzThenTheEnd) {
  struct Case {
    std::string name;
    std::uint32_t rate;
    std::vector<std::size_t> buffers;  // lengths at the input rate
    std::size_t frames;                // 480-sample frames expected on the wire
  };
  // At 48 kHz the 14400 samples amount to 4800 at 16 kHz, ten frames' worth, yet nine are
  // expected: the tenth is not complete when the channel closes. In the first case 1540 samples
  // make three frames and the last 100 never reach the wire.
  const std::vector<Case> cases{
      // 1000 + 440 = 3 frames exactly; the first buffer's remainder waits for the second.
      {"16 kHz passes through", 16000, {1000, 440, 100}, 3},
      {"48 kHz is converted", 48000, {4800, 4800, 4800}, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The service side only reads until the "close" text and then closes, so its record holds
    // whatever the client sent up to that point.
    WsTestServer server({[](Conn& conn) {
      conn.accept();
      conn.read_until_text("close");
      conn.close(std::nullopt);
    }});
    remote_stt::RealtimeOptions o;
    o.timings.final_grace = 500ms;
    auto session = remote_stt::start_realtime_stt_session({}, server.url(), {}, "user", o);
    ASSERT_TRUE(session) << session.error();
    std::shared_ptr<remote_stt::RealtimeSttSession> shared = std::move(*session);
    // Taken before the pointer moves into the thread, which then holds the last reference to the
    // session.
    auto ended = shared->ended();

    std::vector<float> sent;
    auto [tx, rx] = core::channel<SampleBuffer>(kSampleChannelCapacity);
    // Nobody reads yet, so the buffers have to fit into the channel's capacity.
    for (auto n : c.buffers) {
      auto b = ramp(n);
      sent.insert(sent.end(), b.begin(), b.end());
      ASSERT_TRUE(tx.send(std::move(b)));
    }
    // Closing before the thread starts is fine: the buffers already queued are still received, and
    // only then does its loop end.
    tx = {};  // the source stopped
    std::thread thread(meeting_realtime_stream_thread, std::move(rx), std::move(shared), c.rate, "user");
    thread.join();
    ASSERT_EQ(ended.wait_for(5s), std::future_status::ready) << "the thread's release ends the session";

    auto rec = server.wait_done(0);
    std::vector<std::string> frames;
    for (const auto& m : rec.received)
      if (m.kind == Message::Kind::binary) frames.push_back(m.data);
    ASSERT_EQ(frames.size(), c.frames);
    // Two bytes for each 16-bit sample.
    for (const auto& f : frames) EXPECT_EQ(f.size(), 480u * 2);
    ASSERT_GE(rec.received.size(), frames.size() + 1);
    EXPECT_EQ(rec.received[frames.size()], (Message{Message::Kind::text, "close"})) << "the frames, then the end";
    // Only audio that was not converted can be compared byte for byte with what was sent; the
    // first 1440 samples are the three frames.
    if (c.rate == 16000) {
      auto bytes = remote_stt::samples_to_pcm16(std::vector<float>(sent.begin(), sent.begin() + 3 * 480));
      std::string all;
      for (const auto& f : frames) all += f;
      EXPECT_EQ(all, std::string(bytes.begin(), bytes.end()));
    }
  }
}

}  // namespace
}  // namespace vellacor::managers::meeting
