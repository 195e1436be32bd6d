// The command table the back end registers must be the one the pages' bindings
// are generated from: same names, same sync/async mode, and the argument keys
// the contract names in the camelCase form the dispatcher reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <thread>

#include "audio_toolkit/audio/host/test_host.hpp"
#include "chat_overlay/state.hpp"
#include "commands/command_fixture_test.hpp"
#include "commands/table.hpp"
#include "core/log.hpp"
#include "core/temp_dir.hpp"
#include "managers/audio/audio_recording_manager.hpp"
#include "managers/history/history_manager.hpp"
#include "managers/meeting/meeting_manager.hpp"
#include "managers/model/model_manager.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "utils/network/auth_token.hpp"

namespace vellacor::commands {
namespace {

Json load_contract() {
  std::ifstream in(VELLACOR_COMMAND_CONTRACT);
  return Json::parse(in);
}

// Contract commands whose modules are not built yet. The test fails when one
// of them gets registered (take it off this list) or another one goes missing.
const std::set<std::string> kNotYetRegistered = {};

TEST(CommandContract, ListsEveryCommandOnceWithItsShape) {
  Json contract = load_contract();
  const Json& commands = contract.at("commands");
  // The pages' 122, whether the keymap has an Fn key, the paste delay (which
  // no other command stores), the three account commands, and the three that
  // store the filler words, the system-audio source and a custom provider's
  // structured-output flag, whether a remote speech service and an update
  // service are configured, and the stop of the file transcriptions under way.
  ASSERT_EQ(commands.size(), 133u);
  std::set<std::string> names;
  int async = 0, plain = 0;
  for (const auto& c : commands) {
    std::string name = c.at("name");
    EXPECT_TRUE(names.insert(name).second) << name << " is listed twice";
    async += c.at("async").get<bool>();
    plain += !c.at("fallible").get<bool>();
    for (const auto& arg : c.at("args")) {
      std::string key = arg.at(0);
      EXPECT_EQ(camel_case_key(key), key) << name << ": " << key << " is not a camelCase key";
    }
  }
  EXPECT_EQ(async, 30);
  EXPECT_EQ(plain, 20);
}

TEST(CommandContract, RegisteredTableMatchesTheContract) {
  Json contract = load_contract();
  CommandTable table = build_command_table();

  std::set<std::string> in_contract, missing;
  for (const auto& c : contract.at("commands")) {
    std::string name = c.at("name");
    in_contract.insert(name);
    auto mode = table.mode(name);
    if (!mode) {
      missing.insert(name);
      continue;
    }
    Mode expected = c.at("async").get<bool>() ? Mode::async : Mode::sync;
    EXPECT_EQ(*mode, expected) << name << " is registered as " << (*mode == Mode::async ? "async" : "sync");
  }
  for (const auto& name : table.names())
    EXPECT_TRUE(in_contract.contains(name)) << name << " is registered but not in the contract";

  for (const auto& name : missing)
    EXPECT_TRUE(kNotYetRegistered.contains(name)) << name << " is in the contract but not registered";
  for (const auto& name : kNotYetRegistered)
    EXPECT_TRUE(missing.contains(name)) << name << " is registered now: take it off the not-yet-registered list";
  if (!missing.empty()) {
    std::string list;
    for (const auto& n : missing) list += " " + n;
    std::cout << "not yet registered (" << missing.size() << "):" << list << "\n";
  }
}

// A value of a contract type, as a page would send it. Values that change
// nothing outside the test: false, small numbers, names that match nothing.
Json sample(const std::string& type, const Json& types) {
  if (type.ends_with("?")) return sample(type.substr(0, type.size() - 1), types);
  if (type.ends_with("[]")) return Json::array({sample(type.substr(0, type.size() - 2), types)});
  if (type == "string") return "contract-probe";
  if (type == "boolean") return false;
  if (type == "f32" || type == "f64") return 0.5;
  if (type == "i64" || type == "u64") return 7;
  if (type == "null") return nullptr;
  const Json& named = types.at(type);
  if (named.contains("oneOf")) return named.at("oneOf").at(0);
  Json out = Json::object();
  for (const auto& field : named.at("fields")) out[field.at(0).get<std::string>()] = sample(field.at(1), types);
  return out;
}

// Answers every call and does nothing: what the meeting commands do with
// their arguments is the only thing looked at here.
class IdleMeetingManager final : public managers::meeting::MeetingManager {
 public:
  bool is_mic_active() const override { return false; }
  bool is_system_audio_active() const override { return false; }
  std::expected<void, std::string> start_meeting_mic(const desktop::App&, std::optional<std::string>) override {
    return {};
  }
  std::expected<void, std::string> start_meeting_system_audio(const desktop::App&) override { return {}; }
  void stop_meeting_mic(const desktop::App&) override {}
  void stop_meeting_system_audio(const desktop::App&) override {}
  std::optional<std::int64_t> current_session_id() const override { return std::nullopt; }
  void shutdown(std::chrono::milliseconds) override {}
};

// The whole table with every state its bodies look up, so that each body
// gets as far as reading its arguments.
class ContractCalls : public testing::CommandFixture {
 protected:
  ContractCalls() {
    if (const char* d = std::getenv("XDG_DATA_HOME")) data_home_ = d;
    ::setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
    app().manage(audio::AudioRecordingManager::create(app(), {.lid_dir = data_.path() / "no-lid"}));
    auto catalogue = model::ModelManager::create(
        {.app = app(), .app_data_dir = data_.path(), .download_base_url = "http://127.0.0.1:9/m"});
    if (!catalogue) throw std::runtime_error(catalogue.error());
    app().manage(*catalogue);
    transcription::TranscriptionManagerOptions options;
    options.idle_check_period = std::chrono::hours(1);
    auto tm = transcription::TranscriptionManager::create(app(), *catalogue, options);
    if (!tm) throw std::runtime_error(tm.error());
    app().manage(*tm);
    auto history = history::HistoryManager::create(data_.path(), {.app = app(), .retention_settings = [] {
                                                                     return history::RetentionSettings{};
                                                                   }});
    if (!history) throw std::runtime_error(history.error().message());
    app().manage(std::make_shared<history::HistoryManager>(std::move(*history)));
    app().manage<managers::meeting::MeetingManager>(std::make_shared<IdleMeetingManager>());
    app().manage(std::make_shared<network::AuthTokenState>());
    app().manage(std::make_shared<chat_overlay::ChatVoiceState>());
    app().manage(std::make_shared<chat_overlay::ChatSelectedTextState>());
    app().manage(std::make_shared<chat_overlay::ChatOverlayPositionState>());
  }
  ~ContractCalls() override {
    if (data_home_)
      ::setenv("XDG_DATA_HOME", data_home_->c_str(), 1);
    else
      ::unsetenv("XDG_DATA_HOME");
  }

  core::TempDir data_;
  std::optional<std::string> data_home_;
  std::shared_ptr<audio_toolkit::host::testing::TestHost> host_ =
      std::make_shared<audio_toolkit::host::testing::TestHost>();
  audio_toolkit::host::ScopedAudioHost installed_{host_};
};

// A key renamed on one side only breaks a page at run time: every command,
// called with exactly the contract's keys, must get past reading them.
TEST_F(ContractCalls, EveryCommandReadsTheKeysTheContractNames) {
  const Json contract = load_contract();
  const Json& types = contract.at("types");
  // Commands that would act on the desktop or the network for real.
  const std::set<std::string> not_called = {"start_sign_in", "trigger_update_check"};
  std::size_t with_keys = 0;
  for (const auto& c : contract.at("commands")) {
    const std::string name = c.at("name");
    if (not_called.contains(name)) continue;
    Json args = Json::object();
    for (const auto& arg : c.at("args")) args[arg.at(0).get<std::string>()] = sample(arg.at(1), types);
    with_keys += !args.empty();
    bool required = false;
    for (const auto& arg : c.at("args")) required = required || !arg.at(1).get<std::string>().ends_with("?");
    if (required) {
      // Without its keys the body must say which one is missing: it reads them.
      auto [bare_success, bare] = call(name, Json::object());
      const std::string said = bare.is_string() ? bare.get<std::string>() : bare.dump();
      EXPECT_NE(said.find("missing required key"), std::string::npos) << name << " without arguments: " << said;
    }
    auto [success, answer] = call(name, args);
    if (success) continue;
    const std::string text = answer.is_string() ? answer.get<std::string>() : answer.dump();
    EXPECT_EQ(text.find("invalid args `"), std::string::npos) << name << " with " << args.dump() << ": " << text;
    EXPECT_EQ(text.find("state not managed"), std::string::npos) << name << " never reached its arguments: " << text;
  }
  EXPECT_GT(with_keys, 60u);
}

}  // namespace
}  // namespace vellacor::commands
