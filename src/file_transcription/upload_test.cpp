/*
 * Drives upload_and_transcribe_file against a scripted HTTP server on the loopback interface and
 * checks the requests it sends, the stages it emits and the segments or sentence it returns. A
 * test sets the replies in a Service, starts it and passes its address as the upload base. The
 * server records the requests, and the headless app's backend records the page events, so a test
 * can tell how far an exchange got before it ended. Tests of a silent server, a pipe or a device
 * run the call on another thread and wait for it with a limit.
 */
#include "file_transcription/upload.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/log.hpp"
#include "desktop/testing.hpp"
#include "utils/network/auth_token.hpp"
#include "utils/network/testing/loopback_http_server.hpp"

namespace vellacor::file_transcription {
namespace {

namespace fs = std::filesystem;
using network::test_support::CapturedRequest;
using network::test_support::LoopbackHttpServer;
using network::test_support::ScriptedReply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Json = nlohmann::json;

// A scripted service: presign hands out an upload address on the same
// server, the PUT is accepted, complete answers `complete_body`.
struct Service {
  ScriptedReply presign = ScriptedReply::json(200, "");
  ScriptedReply put = ScriptedReply::json(200, "{}");
  ScriptedReply complete = ScriptedReply::json(200, R"({"chunks":[]})");
  // Declared last, so it is destroyed first: its handler reads the replies above through `this`.
  // For the same reason a started Service must stay where it is.
  std::unique_ptr<LoopbackHttpServer> server;

  void start() {
    server = std::make_unique<LoopbackHttpServer>([this](const CapturedRequest& r) {
      if (r.target == "/api/uploads/presign") {
        // A 200 with an empty body stands for the usual presign answer, built here because the
        // upload address needs the running server's own origin. Any other scripted reply, such as
        // a 401 or a hang, goes out as it is.
        if (presign.kind == ScriptedReply::Kind::respond && presign.body.empty() && presign.status == 200)
          return ScriptedReply::json(200, R"({"upload_url":")" + server->url() +
                                              R"(/bucket/obj?X-Signature=s3cr3t","object_key":"obj-1"})");
        return presign;
      }
      // PUT is matched by method alone, whatever the address; a request that is neither presign
      // nor a PUT gets the complete reply.
      if (r.method == "PUT") return put;
      return complete;
    });
  }
  std::vector<CapturedRequest> requests() const { return server->requests(); }
};

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("upload-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string file(const std::string& name, const std::string& bytes = "RIFF-bytes") {
    const auto p = (dir_ / name).string();
    // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
    // before the path is handed out.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  // Stages in the order the backend recorded them. It does not wait, so a test first waits for the
  // number of events it expects.
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (const auto& e : host_.backend().page_events())
      if (e.event == kProgressEvent) out.push_back(e.payload.at("stage").get<std::string>());
    return out;
  }

  // The token state is registered without a token; a test that wants an Authorization header sets
  // one.
  desktop::test_support::HeadlessApp host_{[](desktop::AppBuilder& b) {
    b.manage(std::make_shared<network::AuthTokenState>());
  }};
  fs::path dir_;
  settings::AppSettings settings_;
};

TEST_F(UploadTest, FullExchangeSortsChunksAndSendsTheDocumentedBodies) {
  host_.app().try_state<network::AuthTokenState>()->set_token("tok-42");
  Service svc;
  // Chunks come out of order and in two shapes, objects and arrays in the order index, start, end,
  // text. Index 1 occurs twice, with b1 before b2, and both must be kept in that order; absent or
  // null times become empty, and the unknown key is ignored.
  svc.complete = ScriptedReply::json(200, R"({"chunks":[
      {"chunk_index":2,"start_time_sec":4,"end_time_sec":6.5,"text":"c"},
      {"chunk_index":0,"start_time_sec":0.0,"end_time_sec":2.0,"text":"a"},
      {"chunk_index":1,"text":"b1","extra":true},
      [1, 3.0, null, "b2"]]})");
  svc.start();
  settings_.selected_language = "zh-Hant";
  settings_.stt_ws_post_process_enabled = false;

  // The three trailing slashes must vanish: the targets checked below begin with a single one.
  auto got = upload_and_transcribe_file(host_.app(), file("talk.mp3", "ID3-data"), svc.server->url() + "///",
                                        settings_);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_THAT(*got, ElementsAre(TranscriptionSegment{0, "a", 0.0, 2.0}, TranscriptionSegment{1, "b1", {}, {}},
                                TranscriptionSegment{1, "b2", 3.0, {}}, TranscriptionSegment{2, "c", 4.0, 6.5}));

  const auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/uploads/presign");
  EXPECT_EQ(reqs[0].body, R"({"content_type":"audio/mpeg","file_name":"talk.mp3"})");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok-42");
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].target, "/bucket/obj?X-Signature=s3cr3t");
  EXPECT_EQ(reqs[1].body, "ID3-data");
  EXPECT_EQ(reqs[1].header("Content-Type"), "audio/mpeg");
  // The upload address carries its own signature, so the user's token must not go along with it.
  EXPECT_EQ(reqs[1].header_count("Authorization"), 0u);
  EXPECT_EQ(reqs[2].target, "/api/uploads/complete");
  // The language is cut to its primary part: zh-Hant is sent as zh.
  EXPECT_EQ(reqs[2].body, R"({"language":"zh","object_key":"obj-1","postprocess_enabled":false})");
  EXPECT_EQ(reqs[2].header("Authorization"), "Bearer tok-42");
  // Events may reach the backend after the call has returned, hence the wait before the order is
  // compared.
  ASSERT_TRUE(host_.backend().wait_for_page_event(std::string(kProgressEvent), std::chrono::seconds(5), 3));
  EXPECT_THAT(stages(), ElementsAre("presigning", "uploading", "processing"));
}

// Matching is case-sensitive: mp4 is audio/mp4, but MP4, like an unknown or absent extension,
// falls back to application/octet-stream.
TEST(UploadContentType, EachExtensionHasItsType) {
  const std::vector<std::pair<std::optional<std::string>, std::string_view>> cases{
      {"mp3", "audio/mpeg"},        {"wav", "audio/wav"},         {"m4a", "audio/mp4"},
      {"mp4", "audio/mp4"},         {"ogg", "audio/ogg"},         {"opus", "audio/ogg"},
      {"aac", "audio/aac"},         {"wma", "audio/x-ms-wma"},    {"flac", "audio/flac"},
      {"webm", "video/webm"},       {"mkv", "video/x-matroska"},  {"mov", "video/quicktime"},
      {"avi", "video/x-msvideo"},   {"MP4", "application/octet-stream"},
      {"txt", "application/octet-stream"}, {std::nullopt, "application/octet-stream"},
  };
  for (const auto& [extension, type] : cases)
    EXPECT_EQ(content_type_for_extension(extension), type) << extension.value_or("(none)");
}

TEST_F(UploadTest, UpperCaseExtensionIsOctetStreamAndNoTokenMeansNoAuthorization) {
  Service svc;
  svc.start();
  auto got = upload_and_transcribe_file(host_.app(), file("LOUD.MP3"), svc.server->url(), settings_);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_TRUE(got->empty());
  const auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].body, R"({"content_type":"application/octet-stream","file_name":"LOUD.MP3"})");
  EXPECT_EQ(reqs[1].header("Content-Type"), "application/octet-stream");
  // With default settings the language is sent as null, not left out, and post-processing is on.
  EXPECT_EQ(reqs[2].body, R"({"language":null,"object_key":"obj-1","postprocess_enabled":true})");
  for (const auto& r : reqs) EXPECT_EQ(r.header_count("Authorization"), 0u);
}

TEST_F(UploadTest, FailuresStopTheFlowWithTheirSentence) {
  struct Case {
    std::string name;
    std::function<void(Service&)> script;
    std::size_t requests;
    // Stages expected, including that of the failing step, since a stage is emitted before its
    // outcome is known.
    std::vector<std::string> stages;
    std::string error_part;
    std::string log_part = {};  // of the error line in the log, when checked
  } cases[] = {
      {"presign 401", [](Service& s) { s.presign = ScriptedReply::json(401, "{}"); }, 1, {"presigning"},
       "preparing the file upload"},
      {"presign lacks object_key",
       [](Service& s) { s.presign = ScriptedReply::json(200, R"({"upload_url":"http://127.0.0.1:1/x"})"); }, 1,
       {"presigning"},
       "The server returned an unexpected response while preparing the file upload. Please try again."},
      {"upload 413", [](Service& s) { s.put = ScriptedReply::json(413, ""); }, 2, {"presigning", "uploading"},
       "The selected file is too large for the server to process.", "413 Payload Too Large"},
      {"complete trailing text",
       [](Service& s) { s.complete = ScriptedReply::json(200, R"({"chunks":[]} trailing)"); }, 3,
       {"presigning", "uploading", "processing"},
       "The server returned an unexpected response while finalizing the transcription. Please try again."},
      {"complete duplicate text",
       [](Service& s) {
         // A repeated key spoils the whole reply; neither value is picked.
         s.complete = ScriptedReply::json(200, R"({"chunks":[{"chunk_index":0,"text":"a","text":"b"}]})");
       },
       3, {"presigning", "uploading", "processing"}, "unexpected response while finalizing"},
      {"complete negative index",
       [](Service& s) { s.complete = ScriptedReply::json(200, R"({"chunks":[{"chunk_index":-1,"text":"a"}]})"); },
       3, {"presigning", "uploading", "processing"}, "unexpected response while finalizing"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new app for each case keeps earlier events out of the comparison. It registers no token
    // state, so the flow has to work without one.
    desktop::test_support::HeadlessApp host;
    Service svc;
    c.script(svc);
    svc.start();
    log::Capture logs;
    auto got = upload_and_transcribe_file(host.app(), file("a.wav"), svc.server->url(), settings_);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error(), HasSubstr(c.error_part));
    if (!c.log_part.empty()) {
      EXPECT_TRUE(logs.contains(log::Level::error, c.log_part));
    }
    EXPECT_EQ(svc.requests().size(), c.requests);
    host.backend().wait_for_page_event(std::string(kProgressEvent), std::chrono::seconds(2), c.stages.size());
    std::vector<std::string> seen;
    for (const auto& e : host.backend().page_events())
      if (e.event == kProgressEvent) seen.push_back(e.payload.at("stage").get<std::string>());
    EXPECT_EQ(seen, c.stages);
  }
}

TEST_F(UploadTest, AServerThatFallsSilentEndsTheFlowAsTimedOut) {
  struct Case {
    std::string name;
    std::function<void(Service&)> script;
    std::string error;
  } cases[] = {
      {"presign never answered", [](Service& s) { s.presign = ScriptedReply::hang(); },
       "preparing the file upload timed out. Please try again."},
      {"upload never answered", [](Service& s) { s.put = ScriptedReply::hang(); },
       "uploading the file timed out. Please try again."},
      {"complete never answered", [](Service& s) { s.complete = ScriptedReply::hang(); },
       "finalizing the transcription timed out. Please try again."},
  };
  const UploadLimits limits{.connect = std::chrono::seconds(1),
                            .stall = std::chrono::seconds(1),
                            .processing_stall = std::chrono::seconds(2)};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service svc;
    c.script(svc);
    svc.start();
    // On its own thread, so that a request that never ends can be reported instead of blocking the
    // test program.
    auto run = std::async(std::launch::async, [&] {
      return upload_and_transcribe_file(host_.app(), file("a.wav"), svc.server->url(), settings_, limits);
    });
    if (run.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "still waiting for the silent server";
      // Must come before get(), which would otherwise wait for as long as the request does.
      svc.server.reset();  // lets the request end
    }
    auto got = run.get();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error);
  }
}

// The service answers "complete" only once it has transcribed the file: a
// whole reply after a silence longer than the other requests may keep, but
// within the processing limit, is the transcript.
TEST_F(UploadTest, CompleteMayStaySilentPastTheStallLimitWithinTheProcessingLimit) {
  Service svc;
  svc.complete = ScriptedReply::stream([](const ScriptedReply::Send& send) {
    // Nothing has been sent yet, not even the status line, so the client sees 1500 ms of silence:
    // over the 500 ms stall limit, under the 20 s for processing.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::string body = R"({"chunks":[{"chunk_index":0,"start_time_sec":0,"end_time_sec":1,"text":"late"}]})";
    send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body);
  });
  svc.start();
  const UploadLimits limits{.connect = std::chrono::seconds(5),
                            .stall = std::chrono::milliseconds(500),
                            .processing_stall = std::chrono::seconds(20)};
  auto got = upload_and_transcribe_file(host_.app(), file("a.wav"), svc.server->url(), settings_, limits);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_THAT(*got, ElementsAre(TranscriptionSegment{0, "late", 0.0, 1.0}));
}

TEST_F(UploadTest, UnreadableFileAndSecretsStayOutOfTheLog) {
  Service svc;
  svc.put = ScriptedReply::close();
  svc.start();
  log::Capture logs;
  auto missing = upload_and_transcribe_file(host_.app(), (dir_ / "gone.wav").string(), svc.server->url(), settings_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error(), ::testing::StartsWith("Failed to read file: "));
  // Checked on the opened handle: a pipe is not waited for, a device not read.
  ASSERT_EQ(::mkfifo((dir_ / "pipe.wav").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir_ / "zero.wav");
  for (auto name : {"pipe.wav", "zero.wav"}) {
    // Opening a pipe for reading normally waits for a writer, so a flow without the check would
    // hang here; the thread lets the test notice.
    auto job = std::async(std::launch::async, [&] {
      return upload_and_transcribe_file(host_.app(), (dir_ / name).string(), svc.server->url(), settings_);
    });
    if (job.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << name << " was read";
      // For the pipe, opening it for writing lets a waiting reader go on, so that get() can
      // return.
      std::ofstream(dir_ / name) << "x";
    }
    auto refused = job.get();
    ASSERT_FALSE(refused.has_value()) << name;
    EXPECT_EQ(refused.error(), "Failed to read file: not a regular file") << name;
  }

  // Set before the failing upload, so that both a token and a signed address are in play that
  // could end up in the log.
  host_.app().try_state<network::AuthTokenState>()->set_token("tok-secret");
  auto broken = upload_and_transcribe_file(host_.app(), file("b.wav"), svc.server->url(), settings_);
  ASSERT_FALSE(broken.has_value());
  EXPECT_THAT(broken.error(), HasSubstr("uploading the file"));
  std::string text;
  for (const auto& r : logs.records()) text += r.message + "\n";
  // Shows that the failure was logged at all; without it the two checks after it would pass on an
  // empty log.
  EXPECT_THAT(text, HasSubstr("Upload request failed: "));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("s3cr3t")));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("tok-secret")));
}

}  // namespace
}  // namespace vellacor::file_transcription
