/*
 * Runs transcribe_audio_file on real files, with loopback HTTP and WebSocket servers in place of
 * the service and a fake in place of the engine. FileCommandTest gives a test its own directory
 * and settings store; the test picks a backend with use_backend, a service with with_config, and
 * then makes the call. recording_engine notes what it receives in the fixture's fields, which is
 * how a test tells whether the local route ran. The audio is made on the spot, so espeak-ng and
 * ffmpeg must be installed.
 */
#include "file_transcription/command.hpp"
#include "file_transcription/media_decode.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "desktop/testing.hpp"
#include "remote_stt/test_support/ws_test_server.hpp"
#include "settings/store.hpp"
#include "settings/testing.hpp"
#include "utils/network/testing/loopback_http_server.hpp"

namespace vellacor::file_transcription {
namespace {

namespace fs = std::filesystem;
using remote_stt::RemoteServiceConfig;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The rows cover the choice between the two addresses, the change of WebSocket schemes to HTTP
// ones, the dropping of default ports and the inputs that give an empty base.
TEST(DeriveUploadBase, FromTheConfiguredUrls) {
  struct Case {
    std::optional<RemoteServiceConfig> config;
    std::string expected;
  } cases[] = {
      {std::nullopt, ""},
      {RemoteServiceConfig{"wss://h.example/api/ws/audio", "https://api.example/v1/x?q#f"}, "https://api.example"},
      {RemoteServiceConfig{"wss://h.example:9443/api/ws/audio", " \t\u3000"}, "https://h.example:9443"},
      {RemoteServiceConfig{"wss://h.example/api/ws/audio", ""}, "https://h.example"},
      {RemoteServiceConfig{"ws://h.example:80/api/ws/audio", ""}, "http://h.example"},
      {RemoteServiceConfig{"ws://127.0.0.1:8080/api/ws/audio", ""}, "http://127.0.0.1:8080"},
      {RemoteServiceConfig{"https://h.example:443", ""}, "https://h.example"},
      // Not blank but unusable: the WebSocket URL is not tried instead.
      {RemoteServiceConfig{"wss://h.example/api/ws/audio", "not a url"}, ""},
      {RemoteServiceConfig{"", ""}, ""},
  };
  for (const auto& c : cases) {
    // The rows share one expectation, so the trace is what tells which row failed.
    SCOPED_TRACE(c.config ? c.config->ws_url + " | " + c.config->api_base_url : "none");
    EXPECT_EQ(derive_upload_base(c.config), c.expected);
  }
}

class FileCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("file-command-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Makes a spoken clip in the container that the name asks for. For "clip.Opus" ffmpeg writes
  // "made-clip.opus", which is then renamed, so mixed-case extensions can be tested with valid
  // content.
  std::string speech(const std::string& name) {
    const std::string wav = path("speech-src.wav");
    // The spoken source is made once per directory and reused; other tests also read it under this
    // name.
    if (!fs::exists(wav)) {
      EXPECT_EQ(std::system(("espeak-ng -w " + wav + " 'hello there' >/dev/null 2>&1").c_str()), 0);
    }
    // ffmpeg picks the container by the lower-case name; the file then gets its own.
    std::string lower = name;
    // The cast matters because std::tolower is undefined for negative char values.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const std::string made = path("made-" + lower);
    // 48000 Hz differs from the 16000 Hz that the engine expects, so the decoder has to resample.
    // The -y flag keeps ffmpeg from asking about an existing file.
    EXPECT_EQ(std::system(("ffmpeg -y -i " + wav + " -ar 48000 " + made + " >/dev/null 2>&1").c_str()), 0);
    fs::rename(made, path(name));
    return path(name);
  }

  void use_backend(settings::SttBackend backend) {
    settings::update_settings([backend](settings::AppSettings& s) { s.stt_backend = backend; });
  }

  // Registers the configuration as application state, which is where the command looks up the
  // service.
  desktop::test_support::HeadlessApp with_config(RemoteServiceConfig config) {
    return desktop::test_support::HeadlessApp(
        [config](desktop::AppBuilder& b) { b.manage(std::make_shared<RemoteServiceConfig>(config)); });
  }

  // A stand-in for the engine manager: records what the local route hands it.
  LocalTranscriber recording_engine() {
    // Both functions write to the fixture, so the engine must not outlive it. samples_ and
    // unload_after_ are plain fields, so this engine is for one transcription at a time.
    return {[this] { ++loads_; },
            [this](std::vector<float> samples, bool unload_after,
                   const std::atomic<bool>*) -> std::expected<std::string, std::string> {
              samples_ = samples.size();
              unload_after_ = unload_after;
              return std::string("local text");
            }};
  }

  settings::test_support::ScopedSettingsStore store_;
  fs::path dir_;
  std::atomic<int> loads_{0};
  std::size_t samples_ = 0;
  bool unload_after_ = false;
};

TEST_F(FileCommandTest, ChecksRefuseBeforeAnyRoute) {
  desktop::test_support::HeadlessApp host;
  // The last extension decides: "mp3" in the middle of the name does not count.
  std::ofstream(path("notes.mp3.txt")) << "x";
  // A final dot leaves no extension to match.
  std::ofstream(path("trail.")) << "x";
  // A leading dot makes this a hidden file's name, not an extension.
  std::ofstream(path(".mp3")) << "x";
  // Needed for the "sub/.." row, whose last part names no file and so yields the placeholder name.
  fs::create_directories(dir_ / "sub");
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {path("notes.mp3.txt"), "notes.mp3.txt is not a supported audio or video file."},
      {path("trail."), "trail. is not a supported audio or video file."},
      {path(".mp3"), ".mp3 is not a supported audio or video file."},
      {path("sub/.."), "Selected file is not a supported audio or video file."},
      {"", "Selected file is not a supported audio or video file."},
      {path("absent.wav"), "Failed to read file metadata: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = transcribe_audio_file(host.app(), c.path, recording_engine());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error);
  }
  // No row asked for the model, so the refusals came before the local route began.
  EXPECT_EQ(loads_, 0);
}

TEST_F(FileCommandTest, SizeLimitHoldsOnEveryBackend) {
  desktop::test_support::HeadlessApp host;
  for (auto backend : {settings::SttBackend::local, settings::SttBackend::remote_ws}) {
    use_backend(backend);
    // The upper-case extension has to pass the check too, or the size would never be looked at.
    std::ofstream(path("big.MP3")).close();
    // Resizing sets the length without writing the content, so the test need not produce 100 MB of
    // data.
    fs::resize_file(path("big.MP3"), kMaxFileBytes + 1);
    auto over = transcribe_audio_file(host.app(), path("big.MP3"), recording_engine());
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), "big.MP3 is too large. The current upload limit is 100MB.");
    // Exactly at the limit passes the checks and fails later, in decoding.
    fs::resize_file(path("big.MP3"), kMaxFileBytes);
    auto at = transcribe_audio_file(host.app(), path("big.MP3"), recording_engine());
    ASSERT_FALSE(at.has_value());
    // The zero-filled file cannot be decoded, so an error is expected here; it just must not be
    // the one about the size.
    EXPECT_THAT(at.error(), ::testing::Not(HasSubstr("too large")));
  }
  fs::remove(path("big.MP3"));
}

// A pipe would hold the worker until someone writes to it, and a device
// never ends: only a regular file, after its links, is taken, on every route.
TEST_F(FileCommandTest, OnlyARegularFileIsTaken) {
  // Opening a pipe for reading blocks until a writer comes, so the command has to refuse it by its
  // type without opening it.
  ASSERT_EQ(::mkfifo(path("talk.wav").c_str(), 0600), 0);
  // The link has an accepted name but leads to a device, so the check must look at the target.
  fs::create_symlink("/dev/zero", path("zero.wav"));
  // A directory can carry an accepted extension as well.
  fs::create_directories(dir_ / "folder.mp3");
  // The counterpart: a link to a regular file has to be accepted.
  fs::create_symlink(speech("real.wav"), path("link.wav"));
  // Plays the three steps of an upload: presign, PUT of the file, and completion with the text.
  // The handler refers to the server itself for its address, which works because it runs only when
  // a request arrives.
  network::test_support::LoopbackHttpServer server([&](const network::test_support::CapturedRequest& r) {
    if (r.target == "/api/uploads/presign")
      return network::test_support::ScriptedReply::json(
          200, R"({"upload_url":")" + server.url() + R"(/put","object_key":"k"})");
    if (r.method == "PUT") return network::test_support::ScriptedReply::json(200, "");
    return network::test_support::ScriptedReply::json(200, R"({"chunks":[{"chunk_index":0,"text":"uploaded"}]})");
  });
  struct Route {
    settings::SttBackend backend;
    RemoteServiceConfig config;
    const char* text;
  };
  const Route routes[] = {
      {settings::SttBackend::local, {"", ""}, "local text"},
      {settings::SttBackend::remote_ws, {"", server.url()}, "uploaded"},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(route.text);
    use_backend(route.backend);
    auto host = with_config(route.config);
    for (auto name : {"talk.wav", "zero.wav", "folder.mp3"}) {
      SCOPED_TRACE(name);
      // Bounded, so that a fault shows as a failure, not a test that never ends.
      auto cancel = std::make_shared<network::CancelToken>();
      // Runs on another thread so that the wait below can give up; a direct call on a pipe could
      // block the whole test.
      auto job = std::async(std::launch::async, [&] {
        return transcribe_audio_file(host.app(), path(name), recording_engine(), cancel);
      });
      if (job.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // Ends a read of the endless device. A reader stuck in opening the pipe does not see the
        // token, which is why the pipe is also opened for writing below.
        cancel->cancel();
        ADD_FAILURE() << name << " was read";
        if (std::string(name) == "talk.wav") std::ofstream(path(name)) << "x";  // lets a waiting open go
      }
      // Waits for the thread to end in both cases, as the job refers to locals of this loop.
      auto got = job.get();
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), std::string(name) + " is not a regular file.");
    }
    auto linked = transcribe_audio_file(host.app(), path("link.wav"), recording_engine());
    ASSERT_TRUE(linked.has_value()) << linked.error();
    EXPECT_EQ(linked->at(0).text, route.text);
  }
  // Presign, PUT and completion for link.wav. The refused names and the local route add none.
  EXPECT_EQ(server.requests().size(), 3u) << "only the linked file was uploaded";
}

// The page's cancel reaches whichever route runs, and the command answers at
// once instead of when the work would have ended.
TEST_F(FileCommandTest, ACancelStopsEveryRoute) {
  const std::string clip = speech("clip.wav");
  using Clock = std::chrono::steady_clock;
  // Runs the file through its route and cancels it once `ready` holds; the
  // command must answer with the cancel. How long the command took.
  auto cancelled_run = [](const desktop::App& app, const std::string& file, const LocalTranscriber& engine,
                          std::function<bool()> ready) {
    auto token = std::make_shared<network::CancelToken>();
    // A second thread is needed because the command blocks this one until it answers.
    std::thread canceller([token, ready] {
      // The limit makes the cancel come even if the route never gets to the awaited point, so the
      // test cannot hang on it.
      const auto until = Clock::now() + std::chrono::seconds(20);
      while (!ready() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      token->cancel();
    });
    const auto start = Clock::now();
    auto got = transcribe_audio_file(app, file, engine, token);
    // Joined before the checks, so the thread has ended on whichever way the lambda is left.
    canceller.join();
    EXPECT_FALSE(got.has_value());
    if (!got) {
      EXPECT_EQ(got.error(), kCancelledText);
    }
    // Includes the time until the awaited point was reached, so the bounds in the callers leave
    // room for that.
    return Clock::now() - start;
  };

  // Upload: the service holds the file's PUT.
  {
    use_backend(settings::SttBackend::remote_ws);
    network::test_support::LoopbackHttpServer server([&](const network::test_support::CapturedRequest& r) {
      if (r.target == "/api/uploads/presign")
        return network::test_support::ScriptedReply::json(
            200, R"({"upload_url":")" + server.url() + R"(/put","object_key":"k"})");
      // Accepts the file but never answers, so the upload can end early just through the cancel.
      if (r.method == "PUT") return network::test_support::ScriptedReply::hang();
      return network::test_support::ScriptedReply::json(200, R"({"chunks":[]})");
    });
    auto host = with_config({"", server.url()});
    log::Capture logs;
    // Two requests mean that the presign is answered and the PUT has arrived, so the cancel hits
    // the upload itself.
    EXPECT_LT(cancelled_run(host.app(), clip, recording_engine(), [&] { return server.requests().size() >= 2; }),
              std::chrono::seconds(30))
        << "waited for the stalled upload's time limit";
    EXPECT_EQ(server.requests().size(), 2u) << "nothing is completed after the cancel";
    // The connection has to be closed as well; a command that answered but left the request open
    // would fail here.
    EXPECT_TRUE(server.wait_for_client_gone());
    // A cancel by the user is no failure and must not be logged as an error.
    EXPECT_FALSE(logs.contains(log::Level::error, "File transcription (upload) failed"));
  }

  // Streaming: the service never answers the final request.
  {
    use_backend(settings::SttBackend::remote_ws);
    // Declared before the server whose handler sets it, so it outlives that handler.
    std::atomic<bool> asked{false};
    remote_stt::test_support::WsTestServer ws({[&](remote_stt::test_support::Conn& c) {
      c.accept();
      c.send_text(R"({"session_id":"s1","mode":"manual","language":"en","sample_rate":16000,)"
                  R"("format":"pcm_s16le","type":"session_started"})");
      // This message asks for the final text, so all the audio has been sent by then and the
      // client is about to wait.
      c.read_until_text("transcribe");
      asked = true;
      // Keeps the connection open without an answer, which leaves the client in finish().
      c.hold();
    }});
    // The address that does not parse leaves the upload base empty, and that selects streaming.
    auto host = with_config({ws.url(), "not a url"});
    // A minute of audio: the session would wait 30 s for its final text.
    const std::string minute = path("minute.wav");
    // apad fills the clip with silence up to 60 seconds, which makes 60 pieces of 16000 samples.
    ASSERT_EQ(std::system(("ffmpeg -y -i " + clip + " -af apad=whole_dur=60 " + minute + " >/dev/null 2>&1").c_str()),
              0);
    // The 15 seconds lie well under the 30 that the session would wait, so a cancel that does not
    // reach it shows.
    EXPECT_LT(cancelled_run(host.app(), minute, recording_engine(), [&] { return asked.load(); }),
              std::chrono::seconds(15))
        << "waited for the final transcript's time limit";
  }

  // On the device: the engine is handed the stop and gives up when it turns.
  {
    use_backend(settings::SttBackend::local);
    auto host = with_config({"", ""});
    std::atomic<bool> running{false};
    // Stands for an engine that works until told to stop. Its own limit of 30 seconds is above the
    // 15 allowed below, so a stop that never arrives fails the test without hanging it.
    const LocalTranscriber engine{
        [] {}, [&](std::vector<float>, bool, const std::atomic<bool>* stop) -> std::expected<std::string, std::string> {
          running = true;
          const auto until = Clock::now() + std::chrono::seconds(30);
          while (!(stop && stop->load()) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          // The engine's own message must not reach the caller: the command asks the token after
          // the job and answers kCancelledText instead.
          return std::unexpected(std::string("gave up"));
        }};
    EXPECT_LT(cancelled_run(host.app(), clip, engine, [&] { return running.load(); }), std::chrono::seconds(15))
        << "the engine never saw the stop";
  }

  // Cancelled before it starts: no route runs at all; a fresh token runs.
  {
    use_backend(settings::SttBackend::local);
    auto host = with_config({"", ""});
    auto token = std::make_shared<network::CancelToken>();
    // Cancelled ahead of the call: the file checks still pass, and the command then stops before
    // it asks for a model.
    token->cancel();
    auto got = transcribe_audio_file(host.app(), clip, recording_engine(), token);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), kCancelledText);
    // Still zero after the blocks above, since they took the remote routes or used an engine of
    // their own.
    EXPECT_EQ(loads_, 0);
    EXPECT_EQ(samples_, 0u);
    // The same file works with a new token, so the refusal came from the token and not from the
    // clip.
    auto fresh = transcribe_audio_file(host.app(), clip, recording_engine(), std::make_shared<network::CancelToken>());
    ASSERT_TRUE(fresh.has_value()) << fresh.error();
  }
}

TEST_F(FileCommandTest, LocalRouteDecodesTo16kAndAnswersOneUntimedSegment) {
  use_backend(settings::SttBackend::local);
  // A service is configured although the backend is local, to show that the setting decides the
  // route and not the address.
  auto host = with_config({"wss://svc.example/api/ws/audio", ""});
  // The mixed-case extension has to be accepted and the content still decoded.
  const std::string file = speech("clip.Opus");
  log::Capture logs;
  auto got = transcribe_audio_file(host.app(), file, recording_engine());
  ASSERT_TRUE(got.has_value()) << got.error();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0], (TranscriptionSegment{0, "local text", std::nullopt, std::nullopt}));
  // Unknown times are written as null and not left out, so readers of the JSON find the same keys
  // in each segment.
  EXPECT_EQ(to_json(*got).dump(), R"([{"index":0,"text":"local text","start_time_sec":null,"end_time_sec":null}])");
  EXPECT_EQ(loads_, 1);
  // The local route allows the engine to unload right after this one file.
  EXPECT_TRUE(unload_after_);
  // About a second of speech at 16 kHz.
  EXPECT_GT(samples_, 8000u);
  // 48000 samples are three seconds at 16 kHz. Audio left at 48000 Hz would have three times the
  // samples and come near or pass this bound.
  EXPECT_LT(samples_, 48000u);
  // The base is logged for the local backend too, here derived from the WebSocket address.
  EXPECT_TRUE(logs.contains(log::Level::info,
                            "File transcription: upload_base=https://svc.example, backend=Local"));
}

TEST_F(FileCommandTest, RemoteBackendUploadsWhenABaseIsKnown) {
  use_backend(settings::SttBackend::remote_ws);
  network::test_support::LoopbackHttpServer server([&](const network::test_support::CapturedRequest& r) {
    if (r.target == "/api/uploads/presign")
      return network::test_support::ScriptedReply::json(
          200, R"({"upload_url":")" + server.url() + R"(/put","object_key":"k"})");
    if (r.method == "PUT") return network::test_support::ScriptedReply::json(200, "");
    return network::test_support::ScriptedReply::json(
        200, R"({"chunks":[{"chunk_index":0,"start_time_sec":0,"end_time_sec":1.5,"text":"hi"}]})");
  });
  // The final slash is not part of the origin; kept, it would double the slash in the request
  // paths.
  auto host = with_config({"", server.url() + "/"});
  // Not valid audio, so a success shows that the file went out without being decoded.
  std::ofstream(path("a.wav")) << "not decoded on this route";
  auto got = transcribe_audio_file(host.app(), path("a.wav"), recording_engine());
  ASSERT_TRUE(got.has_value()) << got.error();
  // The service's times are passed on, unlike on the routes that yield plain text.
  EXPECT_EQ(*got, (std::vector<TranscriptionSegment>{{0, "hi", 0.0, 1.5}}));
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(loads_, 0);
}

// The pages' commands run on the blocking pool: more file transcriptions at
// once than it has workers must all finish, on both routes that read the file.
TEST_F(FileCommandTest, MoreConcurrentTranscriptionsThanBlockingWorkersAllFinish) {
  constexpr int kJobs = 40;  // beyond the blocking pool of any machine
  network::test_support::LoopbackHttpServer server([&](const network::test_support::CapturedRequest& r) {
    if (r.target == "/api/uploads/presign")
      return network::test_support::ScriptedReply::json(
          200, R"({"upload_url":")" + server.url() + R"(/put","object_key":"k"})");
    if (r.method == "PUT") return network::test_support::ScriptedReply::json(200, "");
    return network::test_support::ScriptedReply::json(200, R"({"chunks":[{"chunk_index":0,"text":"uploaded"}]})");
  });
  const std::string clip = speech("clip.wav");
  // Keeps no state, because many jobs call it at the same time; recording_engine writes to plain
  // fields and would race.
  const LocalTranscriber engine{
      [] {}, [](std::vector<float>, bool, const std::atomic<bool>*) -> std::expected<std::string, std::string> {
        return std::string("local text");
      }};
  struct Route {
    const char* name;
    settings::SttBackend backend;
    RemoteServiceConfig config;
    const char* text;
  };
  const Route routes[] = {
      {"local", settings::SttBackend::local, {"wss://svc.example/api/ws/audio", ""}, "local text"},
      {"upload", settings::SttBackend::remote_ws, {"", server.url() + "/"}, "uploaded"},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(route.name);
    use_backend(route.backend);
    auto host = with_config(route.config);
    std::vector<std::future<std::string>> jobs;
    // The jobs are all queued before the first wait, so the pool is full while they run. They hold
    // copies of app, clip and engine.
    for (int i = 0; i < kJobs; ++i)
      jobs.push_back(core::Runtime::global().spawn_blocking_future([app = host.app(), clip, engine] {
        auto got = transcribe_audio_file(app, clip, engine);
        // Returns the error in place of the text, so a failed comparison shows the reason.
        return got ? got->at(0).text : got.error();
      }));
    for (auto& job : jobs) {
      // If the command waited for another job of this pool, the workers would block one another,
      // and this limit turns that into a failure.
      ASSERT_EQ(job.wait_for(std::chrono::seconds(60)), std::future_status::ready)
          << "a transcription is waiting for a job of its own pool";
      EXPECT_EQ(job.get(), route.text);
    }
  }
}

TEST_F(FileCommandTest, RemoteBackendStreamsWhenNoBaseIsKnown) {
  use_backend(settings::SttBackend::remote_ws);
  // Plays one session: it accepts, announces the start, reads up to the request for the final text
  // and then answers it.
  remote_stt::test_support::WsTestServer ws({[](remote_stt::test_support::Conn& c) {
    c.accept();
    c.send_text(R"({"session_id":"s1","mode":"manual","language":"en","sample_rate":16000,)"
                R"("format":"pcm_s16le","type":"session_started"})");
    c.read_until_text("transcribe");
    c.send_text(R"({"text":"streamed words","is_final":true})");
    c.drain();
  }});
  // A non-blank API URL that does not parse leaves the upload base empty.
  auto host = with_config({ws.url(), "not a url"});
  // Called for its side effect: it leaves speech-src.wav behind, which the next command pads and
  // converts.
  speech("short.mkv");
  // Over a second long, so that it takes more than one message.
  ASSERT_EQ(std::system(("ffmpeg -y -i " + path("speech-src.wav") + " -af apad=pad_dur=1.5 -ar 48000 " +
                         path("clip.mkv") + " >/dev/null 2>&1")
                            .c_str()),
            0);
  auto got = transcribe_audio_file(host.app(), path("clip.mkv"), recording_engine());
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, (std::vector<TranscriptionSegment>{{0, "streamed words", std::nullopt, std::nullopt}}));
  // The remote route neither loads the model nor hands the engine samples.
  EXPECT_EQ(loads_, 0);
  EXPECT_EQ(samples_, 0u);
  // Waits for the server's side to end, so the record of received messages is complete before it
  // is read.
  auto rec = ws.wait_done(0);
  // The whole track, in messages of one second of 16-bit PCM, the last shorter.
  std::vector<std::size_t> sizes;
  std::size_t bytes = 0;
  for (const auto& m : rec.received)
    if (m.kind == remote_stt::test_support::Message::Kind::binary) {
      sizes.push_back(m.data.size());
      bytes += m.data.size();
    }
  // Decoding the same file again gives the number of samples to compare with; a 16-bit sample
  // takes two bytes on the wire.
  const auto decoded = decode_media_file(path("clip.mkv"));
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(bytes, decoded->size() * 2);
  // With a single message the loop below would compare nothing and pass.
  ASSERT_GE(sizes.size(), 2u);
  // 16000 samples of two bytes make 32000 bytes. The last message is left out, as it carries the
  // rest and may be shorter.
  for (std::size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], kStreamedPieceSamples * 2) << i;
  EXPECT_LE(sizes.back(), kStreamedPieceSamples * 2);

  // Both URLs empty, as in a build without a service: the stored remote
  // choice gives way to the device instead of failing.
  auto none = with_config({"", ""});
  log::Capture logs;
  auto local = transcribe_audio_file(none.app(), path("clip.mkv"), recording_engine());
  ASSERT_TRUE(local.has_value()) << local.error();
  EXPECT_EQ(local->at(0).text, "local text");
  // One load in total, as the streamed run before it added none.
  EXPECT_EQ(loads_, 1);
  EXPECT_GT(samples_, 0u);
  EXPECT_TRUE(logs.contains(log::Level::info, "File transcription: upload_base=, backend=Local"));
}

}  // namespace
}  // namespace vellacor::file_transcription
