// The post-processing provider, prompt and custom-word commands through the
// dispatcher, with a private settings store file and credential store.
#include "commands/post_process.hpp"

#include <chrono>
#include <fstream>
#include <sstream>

#include "commands/command_fixture_test.hpp"

using namespace vellacor;
using commands::Json;
using settings::AppSettings;
using settings::LLMPrompt;

namespace {

class PostProcessCommandsTest : public commands::testing::CommandFixture {
 protected:
  // Flushes first, so that the text read from the file includes the changes made so far.
  std::string store_file_text() {
    settings::flush_settings();
    std::ifstream in(settings_.store().file());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // An unknown id gives an empty text, so a caller must check the label before building an
  // expected message from it.
  static std::string provider_label(const AppSettings& s, const std::string& id) {
    for (const auto& p : s.post_process_providers)
      if (p.id == id) return p.label;
    return {};
  }
};

TEST_F(PostProcessCommandsTest, ProviderSettings) {
  // Taken from the stored providers, so the expected message follows whatever label the provider
  // has.
  const auto openai_label = provider_label(stored(), "openai");
  ASSERT_FALSE(openai_label.empty());
  struct Case {
    const char* command;
    Json args;
    bool ok;
    Json reply;
  };
  // The rows run in order on one store. The blanks around the first URL show that it is not
  // trimmed, "Custom" shows that ids are case-sensitive, and the last row shows that the snake
  // case key is not accepted from a page.
  const Case cases[] = {
      {"change_post_process_base_url_setting", {{"providerId", "custom"}, {"baseUrl", " http://127.0.0.1:9/v1 "}}, true,
       nullptr},
      {"change_post_process_base_url_setting", {{"providerId", "openai"}, {"baseUrl", "http://x"}}, false,
       "Provider '" + openai_label + "' does not allow editing the base URL"},
      {"change_post_process_base_url_setting", {{"providerId", "Custom"}, {"baseUrl", "http://x"}}, false,
       "Provider 'Custom' not found"},
      {"change_post_process_model_setting", {{"providerId", "openai"}, {"model", "gpt-test"}}, true, nullptr},
      {"change_post_process_model_setting", {{"providerId", "nobody"}, {"model", "m"}}, false,
       "Provider 'nobody' not found"},
      {"change_post_process_api_key_setting", {{"providerId", "nobody"}, {"apiKey", "sk-x"}}, false,
       "Provider 'nobody' not found"},
      {"set_post_process_provider", {{"providerId", "custom"}}, true, nullptr},
      {"set_post_process_provider", {{"providerId", ""}}, false, "Provider '' not found"},
      {"change_post_process_base_url_setting", {{"provider_id", "custom"}, {"baseUrl", "http://x"}}, false,
       "invalid args `providerId` for command `change_post_process_base_url_setting`: command "
       "change_post_process_base_url_setting missing required key providerId"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    // The pair is the success flag and the reply; for a refused call the reply is the error text
    // as a JSON string.
    EXPECT_EQ(call(c.command, c.args), std::make_pair(c.ok, c.reply));
  }
  // Read once after all the calls, to show that the accepted ones took effect and the refused ones
  // left no trace.
  auto s = stored();
  for (const auto& p : s.post_process_providers) {
    if (p.id == "custom") {
      EXPECT_EQ(p.base_url, " http://127.0.0.1:9/v1 ");
    } else {
      EXPECT_NE(p.base_url, "http://x") << p.id;
    }
  }
  // operator[] adds a missing entry to this local copy, so a model that was not stored would show
  // up as an empty text and not as an exception.
  EXPECT_EQ(s.post_process_models["openai"], "gpt-test");
  EXPECT_FALSE(s.post_process_models.contains("nobody"));
  EXPECT_FALSE(s.post_process_api_keys.contains("nobody"));
  // The refused call with the empty id came after the accepted one and must not have replaced it.
  EXPECT_EQ(s.post_process_provider_id, "custom");
}

// The record in memory must hold the real key, while neither the store file nor the settings reply
// may contain it.
TEST_F(PostProcessCommandsTest, ApiKeyIsKeptOutOfTheStoreFileAndReplies) {
  const std::string key = "sk-secret-0123456789";
  EXPECT_EQ(call("change_post_process_api_key_setting", {{"providerId", "openai"}, {"apiKey", key}}),
            std::make_pair(true, Json(nullptr)));
  EXPECT_EQ(stored().post_process_api_keys.at("openai"), key);
  // Searches the whole file text, so the key would be found under any field that carried it.
  EXPECT_EQ(store_file_text().find(key), std::string::npos);
  EXPECT_EQ(ok("get_app_settings").dump().find(key), std::string::npos);

  // The marker the pages show in place of a key, echoed back, keeps the key.
  const std::string marker(settings::kApiKeyMarker);
  // Makes sure that the marker is what a page really receives before the next step sends it back.
  EXPECT_EQ(ok("get_app_settings")["post_process_api_keys"]["openai"], marker);
  EXPECT_EQ(call("change_post_process_api_key_setting", {{"providerId", "openai"}, {"apiKey", marker}}),
            std::make_pair(true, Json(nullptr)));
  EXPECT_EQ(stored().post_process_api_keys.at("openai"), key);

  // An empty text is not the marker, so it replaces the key. This is how a page clears one.
  EXPECT_EQ(call("change_post_process_api_key_setting", {{"providerId", "openai"}, {"apiKey", ""}}),
            std::make_pair(true, Json(nullptr)));
  EXPECT_EQ(stored().post_process_api_keys.at("openai"), "");
}

// Without a keyring the key still works for this run, and the page is told.
TEST(PostProcessNoKeyring, KeyLivesForTheRunAndThePageIsTold) {
  // Given no credential store, the settings have nowhere to persist the key. The shared fixture
  // brings a credential store, so this test builds its own setup. Declared first, this object is
  // destroyed last, after the app that uses it.
  settings::test_support::ScopedSettingsStore no_keyring(nullptr);
  // The app's handler below captures the table by reference, so the table is declared before the
  // app and outlives it.
  commands::CommandTable table = commands::build_command_table();
  desktop::test_support::HeadlessApp h{[&](desktop::AppBuilder& b) {
    b.invoke_handler([&](desktop::CommandRequest& r) { return table.dispatch(r); });
  }};
  ASSERT_TRUE(h.app().create_window({.label = "main", .visible = false}));
  // get() waits for the reply, so the checks below see the finished command.
  auto [success, reply] =
      h.backend().call("main", "change_post_process_api_key_setting", {{"providerId", "openai"}, {"apiKey", "sk-1"}}).get();
  EXPECT_FALSE(success);
  EXPECT_EQ(reply, Json(std::string(settings::kApiKeyNotPersistedError)));
  // The error reports that the key will not last; it does not undo the change.
  EXPECT_EQ(settings::get_settings().post_process_api_keys.at("openai"), "sk-1");
  h.stop();
}

// Follows one prompt from adding to deleting. Each step builds on what the one before it stored,
// so the order matters.
TEST_F(PostProcessCommandsTest, PromptList) {
  const auto defaults = stored().post_process_prompts;
  // The refusal below and the final comparison both depend on a fresh store having exactly one
  // prompt.
  ASSERT_EQ(defaults.size(), 1u);
  const auto first_id = defaults[0].id;

  // With one prompt, even an unknown id is refused as the last prompt.
  EXPECT_EQ(call("delete_post_process_prompt", {{"id", "nope"}}),
            std::make_pair(false, Json("Cannot delete the last prompt")));

  // Taken before the call, so that it is a lower bound for the time in the new id.
  auto before_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // An empty name is accepted, and ${output} must be stored as plain text, not replaced.
  auto added = ok("add_post_process_prompt", {{"name", ""}, {"prompt", "Shorten: ${output}"}});
  ASSERT_TRUE(added.is_object());
  EXPECT_EQ(added.size(), 3u);
  const std::string id = added["id"];
  ASSERT_TRUE(id.starts_with("prompt_"));
  // "prompt_" has 7 characters, so the number starts at position 7: "prompt_1700000000000" gives
  // 1700000000000.
  EXPECT_GE(std::stoll(id.substr(7)), before_ms);
  // stoll would accept leading zeros, so their absence needs a check of its own.
  EXPECT_NE(id[7], '0');
  EXPECT_EQ(added, Json({{"id", id}, {"name", ""}, {"prompt", "Shorten: ${output}"}}));
  EXPECT_EQ(stored().post_process_prompts.back(), (LLMPrompt{id, "", "Shorten: ${output}"}));

  EXPECT_EQ(ok("update_post_process_prompt", {{"id", id}, {"name", "Short"}, {"prompt", "Shorter"}}), nullptr);
  EXPECT_EQ(stored().post_process_prompts.back(), (LLMPrompt{id, "Short", "Shorter"}));
  // "prompt_1" has the form of a real id, so the refusal comes from the lookup in the list.
  EXPECT_EQ(call("update_post_process_prompt", {{"id", "prompt_1"}, {"name", "a"}, {"prompt", "b"}}),
            std::make_pair(false, Json("Prompt with id 'prompt_1' not found")));

  EXPECT_EQ(ok("set_post_process_selected_prompt", {{"id", id}}), nullptr);
  EXPECT_EQ(stored().post_process_selected_prompt_id, id);
  EXPECT_EQ(call("set_post_process_selected_prompt", {{"id", "x"}}),
            std::make_pair(false, Json("Prompt with id 'x' not found")));
  EXPECT_EQ(stored().post_process_selected_prompt_id, id);

  // Deleting a prompt that is not selected keeps the selection.
  ok("add_post_process_prompt", {{"name", "c"}, {"prompt", "c"}});
  // Same-millisecond ids are possible; make the third distinct for this step.
  set([&](AppSettings& s) { s.post_process_prompts.back().id = "prompt_third"; });
  EXPECT_EQ(ok("delete_post_process_prompt", {{"id", "prompt_third"}}), nullptr);
  EXPECT_EQ(stored().post_process_selected_prompt_id, id);
  // Deleting the same id again is an error. The default and the added prompt are still there, so
  // the check for the last prompt does not answer first.
  EXPECT_EQ(call("delete_post_process_prompt", {{"id", "prompt_third"}}),
            std::make_pair(false, Json("Prompt with id 'prompt_third' not found")));

  // Deleting the selected prompt selects the first one that remains.
  EXPECT_EQ(ok("delete_post_process_prompt", {{"id", id}}), nullptr);
  // The list is back to the one default prompt, unchanged by the steps between.
  EXPECT_EQ(stored().post_process_prompts, defaults);
  EXPECT_EQ(stored().post_process_selected_prompt_id, first_id);
}

TEST_F(PostProcessCommandsTest, DuplicatePromptIds) {
  set([](AppSettings& s) {
    // Written straight into the record, because the add command makes its own ids and could not be
    // told to repeat one.
    s.post_process_prompts.push_back({"prompt_5", "a", "1"});
    s.post_process_prompts.push_back({"prompt_5", "b", "2"});
    s.post_process_selected_prompt_id = "prompt_5";
  });
  // Index 0 is the default prompt, so the two duplicates are at 1 and 2. The update must change 1
  // and leave 2 alone.
  ok("update_post_process_prompt", {{"id", "prompt_5"}, {"name", "A"}, {"prompt", "one"}});
  auto prompts = stored().post_process_prompts;
  ASSERT_EQ(prompts.size(), 3u);
  EXPECT_EQ(prompts[1], (LLMPrompt{"prompt_5", "A", "one"}));
  EXPECT_EQ(prompts[2], (LLMPrompt{"prompt_5", "b", "2"}));

  // Removes both duplicates at once: 3 prompts become 1, and since the selected id was theirs, the
  // selection moves to the prompt that is left.
  ok("delete_post_process_prompt", {{"id", "prompt_5"}});
  prompts = stored().post_process_prompts;
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(stored().post_process_selected_prompt_id, prompts[0].id);
}

TEST_F(PostProcessCommandsTest, CustomWords) {
  // Nothing is trimmed, dropped or merged: four items go in, and the same four come out.
  EXPECT_EQ(ok("update_custom_words", {{"words", {"Vellacor", "", " x ", "Vellacor"}}}), nullptr);
  EXPECT_EQ(stored().custom_words, (std::vector<std::string>{"Vellacor", "", " x ", "Vellacor"}));
  // One item of the wrong type refuses the whole list, not just that item.
  EXPECT_EQ(call("update_custom_words", {{"words", Json::array({"a", 3})}}).first, false);
  EXPECT_EQ(stored().custom_words.size(), 4u) << "a refused list stores nothing";
  EXPECT_EQ(ok("update_custom_words", {{"words", Json::array()}}), nullptr);
  EXPECT_TRUE(stored().custom_words.empty());
}

TEST_F(PostProcessCommandsTest, FillerWords) {
  // A fresh store has no list of its own, which is a different state from an empty list.
  EXPECT_EQ(stored().custom_filler_words, std::nullopt);
  struct Case {
    Json words;
    std::optional<std::vector<std::string>> stored;
  };
  // The cases share one store, so the order counts: null comes after stored lists and thereby
  // shows that it clears them.
  const Case cases[] = {
      {Json::array({"um", "uh", "um"}), std::vector<std::string>{"um", "uh", "um"}},
      // An empty list means no filler words, not the built-in ones.
      {Json::array(), std::vector<std::string>{}},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.dump());
    EXPECT_EQ(ok("update_custom_filler_words", {{"words", c.words}}), nullptr);
    EXPECT_EQ(stored().custom_filler_words, c.stored);
    // An empty list reaches the store file as an empty list, not as null.
    if (c.stored && c.stored->empty()) {
      EXPECT_NE(store_file_text().find("\"custom_filler_words\": []"), std::string::npos);
    }
  }
  // The last case left no list. One is stored first, because otherwise a refusal that wrongly
  // cleared the setting would go unnoticed.
  ok("update_custom_filler_words", {{"words", {"er"}}});
  EXPECT_EQ(call("update_custom_filler_words", {{"words", Json::array({"a", 3})}}).first, false);
  EXPECT_EQ(stored().custom_filler_words, std::vector<std::string>{"er"}) << "a refused list stores nothing";
}

TEST_F(PostProcessCommandsTest, StructuredOutputOnlyForTheCustomProvider) {
  // Fails the test for an unknown id, so that a missing provider cannot pass for one whose flag is
  // off.
  auto flag = [&](const std::string& id) {
    for (const auto& p : stored().post_process_providers)
      if (p.id == id) return p.supports_structured_output;
    ADD_FAILURE() << id << " not found";
    return false;
  };
  const bool openai_before = flag("openai");
  // The flag is set to true and then to false, so at least one of the two calls must change it,
  // whatever it was at the start.
  EXPECT_EQ(ok("change_post_process_structured_output_setting", {{"providerId", "custom"}, {"enabled", true}}),
            nullptr);
  EXPECT_TRUE(flag("custom"));
  EXPECT_EQ(ok("change_post_process_structured_output_setting", {{"providerId", "custom"}, {"enabled", false}}),
            nullptr);
  EXPECT_FALSE(flag("custom"));

  // Sends the opposite of the current flag; sending the same value would hide a change that was
  // wrongly accepted.
  EXPECT_EQ(error("change_post_process_structured_output_setting", {{"providerId", "openai"}, {"enabled", !openai_before}}),
            "Provider '" + provider_label(stored(), "openai") + "' does not allow changing structured output");
  EXPECT_EQ(flag("openai"), openai_before);
  EXPECT_EQ(error("change_post_process_structured_output_setting", {{"providerId", "nope"}, {"enabled", true}}),
            "Provider 'nope' not found");
}

}  // namespace
