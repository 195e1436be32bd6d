/*
 * Runs the native hotkey hook on one thread and turns its events into shortcut events.
 * KestuKeysState's calls queue a command with a reply channel and block until ManagerLoop answers,
 * so the manager thread alone touches the hook and the binding tables, which need no lock. The
 * hook's callback puts a Wake into the same queue, so one blocking wait covers both sources. A
 * modifier-only press that a longer registered combination could follow is parked in pending_
 * until the deadline, its release or that combination settles it.
 */
#include "shortcut/kestu_keys_state.hpp"

#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "actions/actions.hpp"
#include "core/log.hpp"
#include "shortcut/shortcut_layer.hpp"

namespace vellacor::shortcut {

namespace kk = kestu_keys;

// Modifiers print in the table's order, not the order they were typed in: CTRL_LEFT and SHIFT_LEFT
// with A give "SHIFT_LEFT | CTRL_LEFT, key: A". No modifiers print as "(empty)", no main key as
// "none".
std::string hotkey_debug(const kk::Hotkey& h) {
  static constexpr std::pair<kk::Modifiers, std::string_view> names[] = {
      {kk::mods::CMD_LEFT, "CMD_LEFT"},     {kk::mods::SHIFT_LEFT, "SHIFT_LEFT"}, {kk::mods::CTRL_LEFT, "CTRL_LEFT"},
      {kk::mods::OPT_LEFT, "OPT_LEFT"},     {kk::mods::FN, "FN"},                 {kk::mods::CMD_RIGHT, "CMD_RIGHT"},
      {kk::mods::SHIFT_RIGHT, "SHIFT_RIGHT"}, {kk::mods::CTRL_RIGHT, "CTRL_RIGHT"}, {kk::mods::OPT_RIGHT, "OPT_RIGHT"}};
  std::vector<std::string_view> set;
  for (auto [bit, name] : names)
    if (h.modifiers & bit) set.push_back(name);
  return fmt::format("Hotkey {{ modifiers: {}, key: {} }}", set.empty() ? "(empty)" : fmt::format("{}", fmt::join(set, " | ")),
                     h.key ? std::string(kk::key_display_name(*h.key)) : "none");
}

namespace {

using Reply = KestuKeysCommand::Reply;

// A modifier-only press held back, with copies of the texts that dispatch needs. `deadline` is in
// options_.clock() time; `modifiers` is what process compares with a longer combination that
// fires.
struct Pending {
  std::string binding_id;
  std::string hotkey;
  std::chrono::steady_clock::time_point deadline;
  kk::HotkeyId id;
  kk::Modifiers modifiers;
};

// Owns the hook and the tables; nothing here is shared with another thread.
class ManagerLoop {
 public:
  ManagerLoop(std::unique_ptr<kk::HotkeyManager> hook, std::weak_ptr<desktop::AppCore> app,
              KestuKeysState::Options options)
      : hook_(std::move(hook)), app_(std::move(app)), options_(std::move(options)) {}

  void run(core::Receiver<KestuKeysCommand>& commands) {
    for (;;) {
      // Checked at the top of each pass, so an overdue press goes out before events still queued
      // in the hook. A press handled when the clock reads 1000 ms is due once it reads 1140.
      if (pending_ && options_.clock() >= pending_->deadline) {
        log::debug(kLogTarget, "Dispatching delayed modifier-only hotkey: binding={}, hotkey={}",
                   pending_->binding_id, pending_->hotkey);
        // dispatch takes references into pending_, so the reset must come after it. Only the press
        // goes out here; the later release finds pending_ empty and takes the ordinary path in
        // process.
        dispatch(pending_->binding_id, pending_->hotkey, true);
        pending_.reset();
      }
      // Waiting events are drained before a command is taken, one per pass, so the deadline is
      // looked at between them.
      if (auto event = hook_->try_recv()) {
        process(*event);
        continue;
      }
      // Hook events come with a wake command, so the thread sleeps until
      // something happens; only a held-back press needs its clock watched.
      KestuKeysCommand command;
      auto got = core::RecvStatus::ok;
      if (pending_) {
        // The deadline follows options_.clock(), which a caller may replace, so the loop polls it
        // every 10 ms instead of sleeping for a computed time.
        got = commands.recv_for(command, std::chrono::milliseconds(10));
      } else if (auto c = commands.recv()) {
        command = std::move(*c);
      } else {
        got = core::RecvStatus::closed;
      }
      switch (got) {
        case core::RecvStatus::timeout: continue;
        case core::RecvStatus::closed: log::info(kLogTarget, "Command channel disconnected, shutting down"); return;
        case core::RecvStatus::ok: break;
      }
      switch (command.kind) {
        // Nothing to do here: the next pass reads the waiting events from the hook.
        case KestuKeysCommand::Kind::Wake: break;
        case KestuKeysCommand::Kind::Shutdown: log::info(kLogTarget, "kestu-keys manager thread shutting down"); return;
        case KestuKeysCommand::Kind::Register:
          (void)command.reply.send(register_binding(command.binding_id, command.hotkey));
          break;
        case KestuKeysCommand::Kind::Unregister: (void)command.reply.send(unregister(command.binding_id)); break;
      }
    }
  }

 private:
  // Locking the weak handle keeps the application alive for the length of the handler; once it is
  // gone, events are dropped. The handler runs on the manager thread, so it must not call
  // register_binding or unregister directly: it would wait for a reply that only this thread can
  // send.
  void dispatch(const std::string& binding_id, const std::string& hotkey, bool pressed) {
    auto core = app_.lock();
    if (!core) return;
    options_.on_event(desktop::App(core), binding_id, hotkey, pressed);
  }

  // Looks for another hotkey with a main key and exactly equal modifiers. For rshift, a registered
  // rshift+a counts, but rshift+lctrl+f9 does not.
  bool has_overlapping_combination(kk::HotkeyId id, const kk::Hotkey& h) const {
    for (const auto& [other, hk] : hotkeys_by_id_)
      if (!(other == id) && hk.key && hk.modifiers == h.modifiers) return true;
    return false;
  }

  void process(const kk::HotkeyEvent& event) {
    bool pressed = event.state == kk::HotkeyState::Pressed;
    auto found = hotkeys_by_id_.find(event.id);
    if (found != hotkeys_by_id_.end()) {
      const kk::Hotkey& h = found->second;
      // With rshift parked, a press of rshift+a drops it and remembers its id, so that the
      // modifier's release is swallowed too. A combination with other modifiers leaves it parked.
      if (h.key && pending_ && pressed && h.modifiers == pending_->modifiers) {
        log::debug(kLogTarget, "Suppressing delayed modifier-only hotkey due to overlapping combo: {}",
                   pending_->hotkey);
        suppressed_ids_.insert(pending_->id);
        pending_.reset();
      }
      if (!h.key) {
        if (!pressed) {
          // Erasing uses the mark up, so the next tap of the same modifier counts again.
          if (suppressed_ids_.erase(event.id)) return;
          if (pending_ && pending_->id == event.id) {
            log::debug(kLogTarget, "Dispatching modifier-only hotkey on release: binding={}, hotkey={}",
                       pending_->binding_id, pending_->hotkey);
            // A tap shorter than the hold-back still gives the handler a full pair, press first,
            // both sent at the release.
            Pending p = std::move(*pending_);
            pending_.reset();
            dispatch(p.binding_id, p.hotkey, true);
            dispatch(p.binding_id, p.hotkey, false);
            return;
          }
        } else if (has_overlapping_combination(event.id, h)) {
          // Nothing is dispatched yet: run sends the press at the deadline unless process settles
          // it first. Without an overlapping combination this branch is passed over and the press
          // fires at once below.
          if (auto b = bindings_by_id_.find(event.id); b != bindings_by_id_.end())
            pending_ = Pending{b->second.first, b->second.second,
                               options_.clock() + kModifierOnlyHoldBack, event.id, h.modifiers};
          return;
        }
      }
    }
    auto b = bindings_by_id_.find(event.id);
    if (b == bindings_by_id_.end()) return;
    log::debug(kLogTarget, "kestu-keys event: binding={}, hotkey={}, state={}", b->second.first, b->second.second,
               pressed ? "Pressed" : "Released");
    dispatch(b->second.first, b->second.second, pressed);
  }

  // The tables change only after both the parse and the hook have succeeded, so a refused text
  // leaves them as they were.
  Reply register_binding(const std::string& binding_id, const std::string& text) {
    auto hotkey = kk::Hotkey::parse(text);
    if (!hotkey) return std::unexpected(fmt::format("Failed to parse hotkey '{}': {}", text, hotkey.error().message()));
    auto id = hook_->register_hotkey(*hotkey);
    if (!id) return std::unexpected("Failed to register hotkey: " + id.error().message());
    // A binding's earlier registration stays: callers unregister first.
    hotkey_ids_[binding_id] = *id;
    bindings_by_id_[*id] = {binding_id, text};
    hotkeys_by_id_[*id] = *hotkey;
    log::debug(kLogTarget, "Registered kestu-keys shortcut: {} -> {}", binding_id, hotkey_debug(*hotkey));
    return {};
  }

  Reply unregister(const std::string& binding_id) {
    auto it = hotkey_ids_.find(binding_id);
    // An unknown binding counts as success, so callers need not know whether it was ever
    // registered.
    if (it == hotkey_ids_.end()) return {};
    kk::HotkeyId id = it->second;
    hotkey_ids_.erase(it);
    if (auto r = hook_->unregister(id); !r) return std::unexpected("Failed to unregister hotkey: " + r.error().message());
    bindings_by_id_.erase(id);
    hotkeys_by_id_.erase(id);
    log::debug(kLogTarget, "Unregistered kestu-keys shortcut: {}", binding_id);
    return {};
  }

  std::unique_ptr<kk::HotkeyManager> hook_;
  std::weak_ptr<desktop::AppCore> app_;
  KestuKeysState::Options options_;
  // Leads from binding id to hook id for unregister; the two maps after it are keyed by hook id
  // for process.
  std::unordered_map<std::string, kk::HotkeyId> hotkey_ids_;
  std::unordered_map<kk::HotkeyId, std::pair<std::string, std::string>> bindings_by_id_;
  std::unordered_map<kk::HotkeyId, kk::Hotkey> hotkeys_by_id_;
  // Modifier-only hotkeys whose press gave way to a longer combination and whose release is still
  // to be swallowed.
  std::unordered_set<kk::HotkeyId> suppressed_ids_;
  std::optional<Pending> pending_;
};

void manager_thread(core::Receiver<KestuKeysCommand> commands, core::Sender<KestuKeysCommand> wake,
                    std::weak_ptr<desktop::AppCore> app, KestuKeysState::Options options) {
  log::info(kLogTarget, "kestu-keys manager thread started");
  auto hook = kk::HotkeyManager::create(
      [wake = std::move(wake)] { (void)wake.try_send(KestuKeysCommand{KestuKeysCommand::Kind::Wake, {}, {}, {}}); });
  if (!hook) {
    log::error(kLogTarget, "Failed to create HotkeyManager: {}", hook.error().message());
    // Returning destroys the command receiver, so callers get an error from send instead of
    // waiting for an answer.
    return;
  }
  {
    // The scope destroys the loop, and the hook with it, before the "stopped" line is logged.
    ManagerLoop loop(std::move(*hook), std::move(app), std::move(options));
    loop.run(commands);
  }
  log::info(kLogTarget, "kestu-keys manager thread stopped");
}

}  // namespace

std::shared_ptr<KestuKeysState> KestuKeysState::create(const desktop::App& app, Options options) {
  // Calling an empty std::function throws, so both defaults are filled in before the options move
  // to the thread.
  if (!options.on_event) options.on_event = actions::handle_shortcut_event;
  if (!options.clock) options.clock = [] { return std::chrono::steady_clock::now(); };
  // The constructor is private, so std::make_shared could not reach it.
  std::shared_ptr<KestuKeysState> state(new KestuKeysState);
  auto [tx, rx] = core::channel<KestuKeysCommand>();
  core::Sender<KestuKeysCommand> wake = tx;
  state->command_sender_ = std::move(tx);
  // A weak handle: the state lives in the application's managed state, and a
  // strong one would keep both alive for ever.
  state->manager_thread_.emplace(manager_thread, std::move(rx), std::move(wake), std::weak_ptr<desktop::AppCore>(app.core()),
                                 std::move(options));
  return state;
}

KestuKeysState::~KestuKeysState() {
  *running = false;
  recording = false;
  {
    // A default command has the kind Shutdown. It must go out before the join, as the thread may
    // be asleep waiting for a command.
    std::lock_guard lock(command_mutex_);
    (void)command_sender_.send(KestuKeysCommand{});
  }
  std::optional<std::thread> thread;
  {
    std::lock_guard lock(thread_mutex_);
    thread.swap(manager_thread_);
  }
  // Destroying a std::thread that is still joinable ends the program, so from here on it has to be
  // joined or detached.
  if (!thread || !thread->joinable()) return;
  // The last reference can go inside the manager thread's own dispatch (an
  // event handler that ends the application); joining there would throw. The
  // Shutdown above ends that thread once its dispatch returns.
  if (thread->get_id() == std::this_thread::get_id())
    thread->detach();
  else
    thread->join();
}

// `verb` only words the two channel errors; a parse or hook error comes back through the reply
// unchanged. If the manager ends early, a call fails at the send or at the receive, depending on
// how far the thread had got.
std::expected<void, std::string> KestuKeysState::send(KestuKeysCommand::Kind kind, std::string binding_id,
                                                      std::string hotkey, std::string_view verb) {
  auto [reply_tx, reply_rx] = core::reply_channel<Reply>();
  {
    // Held for the send alone, so one caller waiting for its reply does not block another from
    // queueing.
    std::lock_guard lock(command_mutex_);
    if (!command_sender_.send(KestuKeysCommand{kind, std::move(binding_id), std::move(hotkey), std::move(reply_tx)}))
      return std::unexpected(fmt::format("Failed to send {} command", verb));
  }
  auto reply = reply_rx.recv();
  if (!reply) return std::unexpected(fmt::format("Failed to receive {} response", verb));
  return *reply;
}

std::expected<void, std::string> KestuKeysState::register_binding(const settings::ShortcutBinding& binding) {
  return send(KestuKeysCommand::Kind::Register, binding.id, binding.current_binding, "register");
}

std::expected<void, std::string> KestuKeysState::unregister(std::string_view binding_id) {
  return send(KestuKeysCommand::Kind::Unregister, std::string(binding_id), {}, "unregister");
}

std::shared_ptr<KestuKeysState> lookup_kestu_keys_state(const desktop::App& app) {
  return app.try_state<KestuKeysState>();
}

}  // namespace vellacor::shortcut
