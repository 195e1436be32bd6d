/*
 * Turns the calls of the chat page into work on shared app state and gives back JSON or an error
 * text. Voice input spans several calls: a start puts a session into ChatVoiceState, audio chunks
 * feed it, and an end or a cancel takes it out, with that state's mutex guarding the slot. A
 * question is a single call that puts the kept selection in front of the text, posts it and picks
 * the answer out of the reply. The question and the end of voice input, which wait for the
 * service, are registered async, and the cancel gets its own lane.
 */
#include "commands/chat.hpp"

#include <set>

#include "chat_overlay/selection_reader.hpp"
#include "chat_overlay/state.hpp"
#include "core/log.hpp"
#include "remote_stt/config.hpp"
#include "remote_stt/session.hpp"
#include "settings/settings.hpp"
#include "utils/network/auth_token.hpp"
#include "utils/network/http_client.hpp"
#include "utils/network/network_errors.hpp"

namespace vellacor::commands {

namespace {

using chat_overlay::ChatOverlayPositionState;
using chat_overlay::ChatVoiceState;
using chat_overlay::kLogTarget;

// What a server error may show of its body: enough to explain, never a page of HTML.
constexpr std::size_t kServerErrorBodyLimit = 1000;

// "8 MB" for whole mebibytes, else the bytes.
std::string size_text(std::size_t bytes) {
  // A size is never rounded: 8388608 is 8 * 1048576 and gives "8 MB", while 1572864 leaves a
  // remainder and is written out in bytes, as is 1000.
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return fmt::format("{} MB", bytes >> 20);
  return fmt::format("{} bytes", bytes);
}

// No text becomes JSON null rather than "", so the page can tell the two apart.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// Empty text counts as blank too, since the search then finds nothing. Only ASCII white space is
// skipped: a no-break space makes the text non-blank.
bool is_blank(std::string_view s) {
  return s.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

remote_stt::TokenSource token_source(const desktop::App& app) {
  // The state is looked up once, here, but the token is read at each call, so a token set later is
  // seen by the next call. Without the state there is no token.
  return [state = network::lookup_auth_token_state(app)]() -> std::optional<std::string> {
    if (!state) return std::nullopt;
    return state->token();
  };
}

// --- panel -------------------------------------------------------------------

CommandResult toggle_chat_overlay(const desktop::App& app, const Args&) {
  chat_overlay::toggle_chat_overlay_window(app);
  return Json(nullptr);
}

CommandResult get_chat_overlay_position(const desktop::App& app, const Args&) {
  return Json(std::string(chat_overlay::to_string(chat_overlay::read_chat_overlay_position(app))));
}

CommandResult set_chat_overlay_position(const desktop::App& app, const Args& args) {
  auto raw = args.get<Json>("position");
  if (!raw) return std::unexpected(raw.error());
  // The text, or an object holding the text as its single key.
  std::optional<std::string> text;
  if (raw->is_string()) text = raw->get<std::string>();
  // The object form is {"top_right": null}: the key names the corner and the value is ignored. An
  // object with two keys leaves text empty and is refused below, before the kept corner changes.
  if (raw->is_object() && raw->size() == 1) text = raw->begin().key();
  auto position = text ? chat_overlay::chat_overlay_position_from_string(*text) : std::nullopt;
  if (!position) {
    return std::unexpected(args.invalid(
        "position", "unknown variant " + describe_json(*raw) +
                        ", expected one of `top_left`, `top_right`, `bottom_left`, `bottom_right`"));
  }
  // The corner is stored first because the placement below takes no corner of its own. The lock
  // ends with this block, so the placement runs without it.
  if (auto state = app.try_state<ChatOverlayPositionState>()) {
    std::lock_guard lock(state->mutex);
    state->position = *position;
  }
  chat_overlay::position_chat_overlay(app);
  return Json(nullptr);
}

CommandResult save_chat_overlay_bounds(const desktop::App&, const Args& args) {
  settings::ChatOverlayBounds bounds;
  // Pairs each argument name with the member it fills. The first one that cannot be read as a
  // number ends the call, before anything is stored.
  for (auto [name, field] : {std::pair{"x", &bounds.x}, {"y", &bounds.y}, {"width", &bounds.width},
                             {"height", &bounds.height}}) {
    auto v = args.get<double>(name);
    if (!v) return std::unexpected(v.error());
    *field = *v;
  }
  // Stored bounds decide every later placement: refuse what no screen can show.
  if (!chat_overlay::chat_overlay_bounds_are_sane(bounds))
    return std::unexpected(std::string("Invalid chat overlay bounds"));
  settings::update_settings([&](settings::AppSettings& s) { s.chat_overlay_bounds = bounds; });
  return Json(nullptr);
}

// --- selected text -----------------------------------------------------------

CommandResult get_chat_selected_text(const desktop::App& app, const Args&) {
  return optional_text(chat_overlay::read_chat_selected_text(app));
}

// Reads the selection anew, unlike get_chat_selected_text, which answers with what was kept by the
// last capture.
CommandResult refresh_chat_selected_text(const desktop::App& app, const Args&) {
  return optional_text(chat_overlay::capture_selected_text_for_chat(app, false));
}

// --- voice input -------------------------------------------------------------

CommandResult start_chat_voice_input(const desktop::App& app, const Args&) {
  auto state = app.try_state<ChatVoiceState>();
  if (!state) return std::unexpected(std::string("ChatVoiceState not initialized"));
  // The count is taken before connecting and compared afterwards. If it were read later, a cancel
  // that came during the connect would go unnoticed and the session would be kept.
  std::uint64_t cancels = 0;
  {
    std::lock_guard lock(state->mutex);
    cancels = state->cancels;
  }
  auto s = settings::get_settings();
  remote_stt::RemoteSttSettings session_settings{s.selected_language, s.stt_ws_post_process_enabled,
                                                 s.stt_ws_post_process_prompt, s.custom_words};
  // Connecting can take seconds, so it runs without the mutex: a chunk or an end arriving
  // meanwhile would otherwise wait for it.
  auto session = remote_stt::start_remote_stt_session(app, token_source(app), std::move(session_settings));
  if (!session) return std::unexpected("Failed to start chat voice session: " + session.error());
  auto started = std::make_unique<remote_stt::RemoteSttSession>(std::move(*session));
  // Declared outside the locked block so that a replaced session is closed after the mutex is
  // released.
  std::unique_ptr<remote_stt::RemoteSttSession> older;
  bool cancelled = false;
  {
    // Comparing and storing share one lock. A cancel therefore either came earlier and shows in
    // the count, or comes later and finds the stored session. With a count of 4 before and 5 now,
    // the slot is left as it is.
    std::lock_guard lock(state->mutex);
    cancelled = state->cancels != cancels;
    if (!cancelled) older = std::exchange(state->session, std::move(started));
  }
  if (cancelled) {
    started.reset();  // closes it: the page gave up on it while it connected
    log::debug(kLogTarget, "Chat voice input cancelled while its session started");
    return std::unexpected(std::string("Chat voice input was cancelled"));
  }
  older.reset();  // cancels it: its page gets no transcript from it
  log::debug(kLogTarget, "Chat voice input session started");
  return Json(nullptr);
}

CommandResult send_chat_audio_chunk(const desktop::App& app, const Args& args) {
  auto samples = args.get<std::vector<float>>("samples");
  if (!samples) return std::unexpected(samples.error());
  auto state = app.try_state<ChatVoiceState>();
  if (!state) return std::unexpected(std::string("ChatVoiceState not initialized"));
  // Held during the send as well: an end or a second start cannot take the session out and destroy
  // it halfway through.
  std::lock_guard lock(state->mutex);
  if (!state->session) return std::unexpected(std::string("No active chat voice session"));
  state->session->send_audio(std::move(*samples));
  return Json(nullptr);
}

CommandResult end_chat_voice_input(const desktop::App& app, const Args&) {
  auto state = app.try_state<ChatVoiceState>();
  if (!state) return std::unexpected(std::string("ChatVoiceState not initialized"));
  std::unique_ptr<remote_stt::RemoteSttSession> session;
  {
    std::lock_guard lock(state->mutex);
    // Moving the session out empties the slot, so a second end gets the "No active" error.
    // finish() then waits for the transcript with the mutex free, and the session is destroyed on
    // return.
    session = std::move(state->session);
  }
  if (!session) return std::unexpected(std::string("No active chat voice session"));
  log::debug(kLogTarget, "Finalizing chat voice input session");
  auto text = session->finish();
  if (!text) return std::unexpected(text.error());
  return Json(*text);
}

CommandResult cancel_chat_voice_input(const desktop::App& app, const Args&) {
  chat_overlay::cancel_chat_voice_session(app);
  return Json(nullptr);
}

// --- questions ---------------------------------------------------------------

CommandResult send_chat_question(const desktop::App& app, const Args& args) {
  auto question = args.get<std::string>("question");
  if (!question) return std::unexpected(question.error());
  std::string token;
  if (auto state = network::lookup_auth_token_state(app)) token = state->token().value_or("");
  // Uses the selection kept earlier; asking a question captures nothing.
  std::string prompt = chat_question_prompt(chat_overlay::read_chat_selected_text(app), *question);

  auto config = remote_stt::remote_service_config(app);
  std::string base = config ? config->api_base_url : std::string();
  // A missing configuration and an empty base address end here alike, before a request is built
  // from a bare path.
  if (base.empty()) return std::unexpected(std::string("Request failed: the remote service is not configured"));

  network::HeaderList headers{{"Content-Type", "application/json"}};
  if (!token.empty()) headers.push_back({"Authorization", "Bearer " + token});
  auto client = network::HttpClient::create(std::move(headers));
  // The header check names the header only, never the token.
  if (!client) return std::unexpected("Request failed: " + client.error());

  ChatQuestionLimits limits;
  // Registered limits replace the defaults as a whole; a member they do not set has its default
  // from the struct.
  if (auto custom = app.try_state<ChatQuestionLimits>()) limits = *custom;
  network::RequestOptions options;
  options.connect_timeout = limits.connect_timeout;
  options.total_timeout = limits.total_timeout;
  options.max_body = limits.max_reply_bytes;
  Json body = Json::object({{"question", prompt}});
  auto response = client->post(base + "/api/questions", body.dump(), options);
  // Tested before the general failure so that the page learns the reason. It holds for error
  // replies too: an oversized 500 is reported as too large, not as a server error.
  if (!response && response.error().too_large)
    return std::unexpected(fmt::format("Failed to read response: the answer is larger than {}, more than the panel reads",
                                       size_text(limits.max_reply_bytes)));
  if (!response) return std::unexpected("Request failed: " + response.error().detail);

  if (response->status < 200 || response->status > 299) {
    std::string shown = chat_overlay::sanitize_utf8(response->body, kServerErrorBodyLimit);
    // The dots mark a cut: a body of 5000 plain characters shows its first 1000 and "...", while
    // "oops" is shown as it is.
    if (shown.size() < response->body.size()) shown += "...";
    return std::unexpected("Server error " + network::status_line_text(response->status) + ": " + shown);
  }
  return Json(chat_answer_from_body(response->body));
}

}  // namespace

// A selection of nothing but white space is treated as none. Otherwise both texts go in untrimmed.
std::string chat_question_prompt(const std::optional<std::string>& selection, const std::string& question) {
  if (!selection || is_blank(*selection)) return question;
  return "Selected text context:\n\"\"\"\n" + *selection + "\n\"\"\"\n\nUser question:\n" + question;
}

// Whatever does not have an expected shape is returned as the whole body, so the page still has
// something to show.
std::string chat_answer_from_body(const std::string& raw) {
  // The answer reaches the page as JSON text: it must be valid UTF-8.
  std::string body = chat_overlay::sanitize_utf8(raw, std::string::npos);
  // A member given twice makes the reply unreadable as a whole.
  std::set<std::string> top_keys;
  bool repeated = false;
  Json::parser_callback_t watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // Keys of the outermost object arrive at depth 1, so a repeat inside a nested object does not
    // count. The check has to sit in the callback because the parsed object holds one value per
    // key and no longer shows the repeat.
    if (event == Json::parse_event_t::key && depth == 1 && !top_keys.insert(parsed.get<std::string>()).second)
      repeated = true;
    return true;
  };
  Json parsed = Json::parse(body, watch, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || repeated) return body;

  std::optional<std::string> members[3];
  // Null passes as absent, so the next name gets its turn; another type fails the whole reply. All
  // three are checked before one is chosen: {"answer":"A","text":5} gives the raw body, not "A".
  auto take = [](const Json& v, std::optional<std::string>& out) {
    if (v.is_null()) return true;
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
  };
  if (parsed.is_object()) {
    const char* names[] = {"answer", "text", "content"};
    for (int i = 0; i < 3; ++i)
      if (auto it = parsed.find(names[i]); it != parsed.end() && !take(*it, members[i])) return body;
  } else if (parsed.is_array() && parsed.size() == 3) {
    // The array form goes by position in the same order as the names: [null,"T","C"] gives "T".
    for (int i = 0; i < 3; ++i)
      if (!take(parsed[i], members[i])) return body;
  } else {
    return body;
  }
  // The first member present wins even when it is an empty string.
  for (auto& m : members)
    if (m) return *m;
  // Reached when all three are null or missing, as with {}.
  return body;
}

void register_chat_commands(CommandTable& table) {
  table.add("toggle_chat_overlay", Mode::sync, toggle_chat_overlay);
  table.add("get_chat_selected_text", Mode::sync, get_chat_selected_text);
  table.add("refresh_chat_selected_text", Mode::sync, refresh_chat_selected_text);
  table.add("get_chat_overlay_position", Mode::sync, get_chat_overlay_position);
  table.add("set_chat_overlay_position", Mode::sync, set_chat_overlay_position);
  table.add("save_chat_overlay_bounds", Mode::sync, save_chat_overlay_bounds);
  table.add("send_chat_question", Mode::async, send_chat_question);
  table.add("start_chat_voice_input", Mode::sync, start_chat_voice_input);
  table.add("send_chat_audio_chunk", Mode::sync, send_chat_audio_chunk);
  table.add("end_chat_voice_input", Mode::async, end_chat_voice_input);
  // Also while a start of the same panel still connects.
  table.add("cancel_chat_voice_input", Mode::sync, cancel_chat_voice_input, Lane::prompt);
}

}  // namespace vellacor::commands
