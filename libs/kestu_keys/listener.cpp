/*
 * Carries key input from a tap thread to callers, either as raw KeyEvents or as presses and
 * releases of registered hotkeys. TapState tracks the held modifiers and sends events into a
 * channel that KeyboardListener reads; HotkeyManager gives such a listener to a dispatch thread,
 * which compares the events with the registry and sends HotkeyEvents on. The registry maps ids to
 * hotkeys, while a second shared set lets the tap side decide what to swallow, so both are updated
 * together. TapControl carries the stop flag, the wake-up descriptor and the count of grab
 * requests between the threads.
 */
#include "kestu_keys/listener.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <vector>

#include "kestu_keys/tap_thread.hpp"

namespace vellacor::kestu_keys {

namespace {
constexpr std::pair<Modifiers, Modifiers> kPairs[] = {{mods::CMD_LEFT, mods::CMD_RIGHT},
                                                      {mods::SHIFT_LEFT, mods::SHIFT_RIGHT},
                                                      {mods::CTRL_LEFT, mods::CTRL_RIGHT},
                                                      {mods::OPT_LEFT, mods::OPT_RIGHT}};
}

// Goes pair by pair: an unregistered modifier must be up, a registered pair accepts either side,
// and a single side needs that side. So 0x084 matches a held 0x004, while 0x004 does not match a
// held 0x080. A one-sided registration still matches when the other side is held too. Fn has no
// sides and must agree exactly.
bool modifiers_match(Modifiers registered, Modifiers held) {
  for (auto [left, right] : kPairs) {
    bool rl = registered & left, rr = registered & right;
    bool hl = held & left, hr = held & right;
    if (!rl && !rr) {
      if (hl || hr) return false;
    } else if (rl && rr) {
      if (!hl && !hr) return false;
    } else if (rl ? !hl : !hr) {
      return false;
    }
  }
  return (registered & mods::FN) == (held & mods::FN);
}

// Two empty keys compare equal, which is how combinations made of modifiers alone are found. A
// null set matches nothing.
bool is_registered_match(const std::shared_ptr<RegisteredHotkeys>& set, Modifiers held, std::optional<Key> key) {
  if (!set) return false;
  std::lock_guard lock(set->mutex);
  for (const auto& h : set->hotkeys)
    if (h.key == key && modifiers_match(h.modifiers, held)) return true;
  return false;
}

// The set is updated before sending, so the event carries the modifiers as they are after the
// change; a release no longer contains its own bit.
void TapState::modifier_key(Modifiers bit, bool down) {
  if (down)
    modifiers_ |= bit;
  else
    modifiers_ &= ~bit;
  send({bit, modifiers_, down, std::nullopt});
}

void TapState::key(std::optional<Key> key, bool down) {
  // A key without a name is dropped while Fn is held. Otherwise its release would arrive as a
  // keyless release, which dispatch takes as the end of an active hotkey made of fn alone.
  if (!key && (modifiers_ & mods::FN)) return;
  send({std::nullopt, modifiers_, down, key});
}

// The lock state takes the place of up and down: switching it on is sent as a press and switching
// it off as a release.
void TapState::caps_lock_toggled(bool locked) { send({std::nullopt, modifiers_, locked, Key::CapsLock}); }

void TapState::button(Key button, bool down) {
  // Plain left and right clicks are not reported; the other buttons pass without a modifier.
  bool needs_modifier = button == Key::MouseLeft || button == Key::MouseRight;
  if (needs_modifier && modifiers_ == 0) return;
  send({std::nullopt, modifiers_, down, button});
}

// Corrects the tracked set from flags that do not tell sides apart. A cleared flag removes both
// sides, and a set flag keeps a side already known or else assumes the left: with ctrl set, 0x080
// stays 0x080 and an empty set becomes 0x004. Fn is left alone and no event is sent.
void TapState::sync_generic(bool shift, bool ctrl, bool opt, bool cmd) {
  const std::pair<bool, std::pair<Modifiers, Modifiers>> flags[] = {{ctrl, {mods::CTRL_LEFT, mods::CTRL_RIGHT}},
                                                                    {shift, {mods::SHIFT_LEFT, mods::SHIFT_RIGHT}},
                                                                    {cmd, {mods::CMD_LEFT, mods::CMD_RIGHT}},
                                                                    {opt, {mods::OPT_LEFT, mods::OPT_RIGHT}}};
  for (auto [set, pair] : flags) {
    auto [left, right] = pair;
    if (!set)
      modifiers_ &= ~(left | right);
    else if (!(modifiers_ & (left | right)))
      modifiers_ |= left;
  }
}

bool TapState::swallows(std::optional<Key> key, Modifiers modifier_bit) const {
  // The modifier being asked about counts as held, whether or not modifier_key has recorded it
  // yet.
  Modifiers held = modifiers_ | modifier_bit;
  // Mirrors the rule in key: an event dropped there is not swallowed either.
  if (!key && !modifier_bit && (held & mods::FN)) return false;
  return is_registered_match(registered_, held, key);
}

// Owners share this object through shared_ptr, so the descriptor stays open until the last one is
// gone. It is negative when eventfd failed.
TapControl::~TapControl() {
  if (wake_fd >= 0) ::close(wake_fd);
}

void TapControl::request_grabs() {
  std::unique_lock lock(mutex);
  // Numbers this request, so that a later one can satisfy it too: if requests 4 and 5 are waiting,
  // applied reaching 5 releases both. A timeout is not reported to the caller.
  std::uint64_t generation = ++requested;
  std::uint64_t one = 1;
  if (wake_fd >= 0) (void)!::write(wake_fd, &one, sizeof one);
  // Bounded: a stalled display must not hang a registration for ever.
  cv.wait_for(lock, std::chrono::seconds(2), [&] { return ended || applied >= generation; });
}

KeyboardListener::~KeyboardListener() { stop(); }

void KeyboardListener::stop() {
  if (!control_) return;
  // Cleared before the wake-up is written, so the flag is already false for a thread that the
  // write wakes.
  control_->running = false;
  std::uint64_t one = 1;
  (void)!::write(control_->wake_fd, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  // Makes a second call, or the destructor after stop, return at once.
  control_.reset();
}

std::optional<KeyEvent> KeyboardListener::try_recv() {
  KeyEvent e;
  // An empty channel and a closed one both give nullopt here; recv and recv_timeout report closure
  // as an error.
  if (events_.try_recv(e) == core::RecvStatus::ok) return e;
  return std::nullopt;
}

std::expected<KeyEvent, HotkeyError> KeyboardListener::recv() {
  if (auto e = events_.recv()) return *e;
  return std::unexpected(HotkeyError{HotkeyError::Kind::EventLoopNotRunning, {}});
}

std::expected<KeyEvent, HotkeyError> KeyboardListener::recv_timeout(std::chrono::milliseconds timeout) {
  KeyEvent e;
  switch (events_.recv_for(e, timeout)) {
    case core::RecvStatus::ok: return e;
    case core::RecvStatus::timeout: return std::unexpected(HotkeyError{HotkeyError::Kind::Timeout, {}});
    case core::RecvStatus::closed: break;
  }
  return std::unexpected(HotkeyError{HotkeyError::Kind::EventLoopNotRunning, {}});
}

std::expected<KeyboardListener, HotkeyError> start_listener(std::shared_ptr<RegisteredHotkeys> registered) {
  auto [tx, rx] = core::channel<KeyEvent>();
  auto control = std::make_shared<TapControl>();
  // An eventfd keeps its count until it is read, so a wake-up written before the other thread
  // waits is not lost. Being non-blocking, it cannot hold up the writer.
  control->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (control->wake_fd < 0)
    return std::unexpected(HotkeyError{HotkeyError::Kind::EventTapCreation, "cannot create the wake-up descriptor"});
  auto [started_tx, started_rx] = core::channel<std::optional<std::string>>();
  std::thread thread(detail::run_tap_thread, control, TapState(std::move(tx), registered), registered,
                     std::move(started_tx));
  // Blocks until the thread reports. An empty inner optional means success, a string is the reason
  // for failure, and no message at all means the sender went away without reporting.
  auto started = started_rx.recv();
  if (!started) {
    // The thread must be joined before returning, because destroying a joinable std::thread ends
    // the program.
    thread.join();
    return std::unexpected(
        HotkeyError{HotkeyError::Kind::EventTapCreation, "Event tap thread terminated unexpectedly"});
  }
  if (*started) {
    // The thread ends right after reporting its failure.
    thread.join();
    return std::unexpected(HotkeyError{HotkeyError::Kind::EventTapCreation, **started});
  }
  KeyboardListener l;
  l.events_ = std::move(rx);
  l.control_ = std::move(control);
  l.thread_ = std::move(thread);
  l.registered_ = std::move(registered);
  return l;
}

std::expected<std::unique_ptr<HotkeyManager>, HotkeyError> HotkeyManager::create(std::function<void()> on_event) {
  auto registered = std::make_shared<RegisteredHotkeys>();
  // Started before the manager exists, so a failure returns with nothing to tear down.
  auto listener = start_listener(registered);
  if (!listener) return std::unexpected(listener.error());
  std::unique_ptr<HotkeyManager> m(new HotkeyManager);
  auto [tx, rx] = core::channel<HotkeyEvent>();
  m->events_ = std::move(rx);
  m->registry_ = std::make_shared<Registry>();
  m->running_ = std::make_shared<std::atomic<bool>>(true);
  m->registered_ = registered;
  // Copied before the listener is moved into the dispatch thread; the destructor needs it to stop
  // the tap.
  m->control_ = listener->control_;
  // Started last, once the shared objects that the thread uses exist.
  m->thread_ = std::thread(dispatch, std::move(*listener), std::move(tx), m->registry_, m->running_, std::move(on_event));
  return m;
}

HotkeyManager::~HotkeyManager() {
  *running_ = false;
  // Ending the listener's thread closes its event channel, which ends the
  // dispatch thread's wait.
  if (control_) {
    control_->running = false;
    std::uint64_t one = 1;
    (void)!::write(control_->wake_fd, &one, sizeof one);
  }
  // dispatch owns the listener, whose destructor joins the tap thread, so this join waits for both
  // threads.
  if (thread_.joinable()) thread_.join();
}

void HotkeyManager::dispatch(KeyboardListener listener, core::Sender<HotkeyEvent> out,
                             std::shared_ptr<Registry> registry, std::shared_ptr<std::atomic<bool>> running,
                             std::function<void()> on_event) {
  while (*running) {
    auto raw = listener.recv();
    if (!raw) break;
    const KeyEvent& e = *raw;
    std::lock_guard lock(registry->mutex);
    std::vector<HotkeyEvent> queued;
    if (e.pressed) {
      // Inserting into active makes key repeat harmless: while an id is in there, further presses
      // queue nothing. One press may fire several hotkeys, for example ctrl+a and lctrl+a with the
      // left Ctrl key.
      for (const auto& [id, h] : registry->hotkeys)
        if (h.key == e.key && modifiers_match(h.modifiers, e.modifiers) && registry->active.insert(id).second)
          queued.push_back({id, HotkeyState::Pressed});
    } else {
      for (auto it = registry->active.begin(); it != registry->active.end();) {
        auto h = registry->hotkeys.find(*it);
        bool released = false;
        if (h != registry->hotkeys.end()) {
          const Hotkey& hk = h->second;
          // A hotkey with a key ends when that key goes up, whatever the modifiers are, or when a
          // modifier release breaks the match. For ctrl+a, letting go of Ctrl first ends it, and
          // the later release of A finds nothing active. A hotkey without a key ends on any
          // keyless release.
          released = hk.key ? (e.key == hk.key || (!e.key && !modifiers_match(hk.modifiers, e.modifiers)))
                            : !e.key;
        }
        if (released) {
          queued.push_back({*it, HotkeyState::Released});
          it = registry->active.erase(it);
        } else {
          ++it;
        }
      }
    }
    bool receiver_gone = false;
    for (const auto& q : queued)
      if (!out.send(q)) receiver_gone = true;
    if (receiver_gone) break;
    if (!queued.empty() && on_event) on_event();
  }
}

std::expected<HotkeyId, HotkeyError> HotkeyManager::register_hotkey(const Hotkey& hotkey) {
  HotkeyId id;
  {
    std::lock_guard lock(registry_->mutex);
    // Only an exact duplicate is refused, so ctrl+a and lctrl+a can both be registered. The error
    // names the existing entry, for example "Ctrl+A (id: HotkeyId(3))".
    for (const auto& [existing, h] : registry_->hotkeys)
      if (h == hotkey)
        return std::unexpected(HotkeyError{HotkeyError::Kind::AlreadyRegistered,
                                           hotkey_display(hotkey) + " (id: " + to_string(existing) + ")"});
    id = HotkeyId{registry_->next_id++};
    registry_->hotkeys.emplace(id, hotkey);
    // Taken while the registry lock is held, in the same order as in unregister; reversing it in
    // one place could deadlock.
    std::lock_guard set_lock(registered_->mutex);
    registered_->hotkeys.insert(hotkey);
  }
  // Called after both locks are released, since it may wait up to two seconds and dispatch needs
  // the registry lock for its events.
  control_->request_grabs();
  return id;
}

std::expected<void, HotkeyError> HotkeyManager::unregister(HotkeyId id) {
  {
    std::lock_guard lock(registry_->mutex);
    auto it = registry_->hotkeys.find(id);
    if (it == registry_->hotkeys.end())
      return std::unexpected(HotkeyError{HotkeyError::Kind::HotkeyNotFound, {}, id});
    std::lock_guard set_lock(registered_->mutex);
    // Must come before the next line, which invalidates the iterator. Duplicates are refused on
    // registration, so no other id still needs this entry.
    registered_->hotkeys.erase(it->second);
    registry_->hotkeys.erase(it);
  }
  control_->request_grabs();
  return {};
}

std::optional<HotkeyEvent> HotkeyManager::try_recv() {
  HotkeyEvent e;
  if (events_.try_recv(e) == core::RecvStatus::ok) return e;
  return std::nullopt;
}

std::optional<HotkeyEvent> HotkeyManager::recv_timeout(std::chrono::milliseconds timeout) {
  HotkeyEvent e;
  if (events_.recv_for(e, timeout) == core::RecvStatus::ok) return e;
  return std::nullopt;
}

}  // namespace vellacor::kestu_keys
