/*
 * Exercises modifier matching and TapState directly, with no X display or listener thread. The
 * fixture gives a TapState the sending end of a channel and keeps the receiving end, so a test
 * makes modifier, key and button calls, then drains the channel and compares the reported events
 * in order. The registered set is shared with the state, which lets hotkeys added after
 * construction count in later swallow checks.
 */
#include <gtest/gtest.h>

#include <vector>

#include "kestu_keys/listener.hpp"

namespace vellacor::kestu_keys {
namespace {

using namespace mods;

TEST(ModifiersMatch, SidesAndGenericModifiers) {
  struct Row {
    Modifiers registered, held;
    bool match;
  };
  // A modifier matches when both masks share a side of it, and one present in only one mask spoils
  // the match: OPT | SHIFT against OPT_LEFT fails because no shift is held.
  const std::vector<Row> rows{
      {CTRL, CTRL_LEFT, true},
      {CTRL, CTRL_RIGHT, true},
      {CTRL, CTRL, true},
      {CTRL_LEFT, CTRL_LEFT, true},
      {CTRL_LEFT, CTRL_RIGHT, false},
      {CTRL_LEFT, CTRL, true},  // the right one may be held too
      {CTRL_RIGHT, CTRL_LEFT, false},
      {CTRL, CTRL_LEFT | SHIFT_LEFT, false},  // an unnamed modifier held
      {0, 0, true},
      {0, OPT_RIGHT, false},
      {FN, FN, true},
      {FN, 0, false},
      {0, FN, false},
      {OPT | SHIFT, OPT_LEFT | SHIFT_LEFT, true},
      {OPT | SHIFT, OPT_LEFT, false},
      {CMD_RIGHT | FN, CMD_RIGHT | FN, true},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(modifiers_match(r.registered, r.held), r.match) << std::hex << r.registered << " / " << r.held;
    // Matching has to be symmetric, so each row also runs with its arguments exchanged.
    EXPECT_EQ(modifiers_match(r.held, r.registered), r.match) << "swapped " << std::hex << r.registered;
  }
}

struct TapFixture {
  TapFixture() {
    auto [tx, rx] = core::channel<KeyEvent>();
    events = std::move(rx);
    // Built here because the state needs the sender created just above; the member initializer has
    // already made the registered set.
    state.emplace(std::move(tx), registered);
  }
  std::vector<KeyEvent> drain() {
    std::vector<KeyEvent> out;
    // Stops at the first receive that yields no event. The tests send from this same thread, so
    // everything reported is already queued.
    KeyEvent e;
    while (events.try_recv(e) == core::RecvStatus::ok) out.push_back(e);
    return out;
  }
  void add(std::string_view text) { registered->hotkeys.insert(*Hotkey::parse(text)); }
  std::shared_ptr<RegisteredHotkeys> registered = std::make_shared<RegisteredHotkeys>();
  core::Receiver<KeyEvent> events;
  std::optional<TapState> state;
};

TEST(TapState, TracksSidesAndReportsRawEvents) {
  TapFixture f;
  f.state->modifier_key(CTRL_RIGHT, true);
  f.state->key(Key::A, true);
  f.state->key(Key::A, false);
  f.state->modifier_key(CTRL_RIGHT, false);
  EXPECT_EQ(f.drain(), (std::vector<KeyEvent>{{CTRL_RIGHT, CTRL_RIGHT, true, std::nullopt},
                                              {std::nullopt, CTRL_RIGHT, true, Key::A},
                                              {std::nullopt, CTRL_RIGHT, false, Key::A},
                                              {CTRL_RIGHT, 0, false, std::nullopt}}));
}

TEST(TapState, MouseButtonsFnAndCapsLock) {
  TapFixture f;
  f.state->button(Key::MouseLeft, true);  // no modifier: not reported
  f.state->button(Key::MouseMiddle, true);
  f.state->modifier_key(SHIFT_LEFT, true);
  f.state->button(Key::MouseRight, true);
  f.state->modifier_key(FN, true);
  f.state->key(std::nullopt, true);  // unknown key under fn: nothing
  f.state->caps_lock_toggled(true);
  // Seven calls give five events. Caps lock comes through as a key whose pressed flag is the new
  // locked state.
  EXPECT_EQ(f.drain(), (std::vector<KeyEvent>{{std::nullopt, 0, true, Key::MouseMiddle},
                                              {SHIFT_LEFT, SHIFT_LEFT, true, std::nullopt},
                                              {std::nullopt, SHIFT_LEFT, true, Key::MouseRight},
                                              {FN, SHIFT_LEFT | FN, true, std::nullopt},
                                              {std::nullopt, SHIFT_LEFT | FN, true, Key::CapsLock}}));
}

TEST(TapState, ModifiersHeldBeforeStartCountAsLeftSide) {
  TapFixture f;
  f.state->modifier_key(CTRL_RIGHT, true);
  // Control is already tracked on the right, so no left side is added; shift and cmd have no
  // tracked side and become left.
  f.state->sync_generic(/*shift=*/true, /*ctrl=*/true, /*opt=*/false, /*cmd=*/true);
  EXPECT_EQ(f.state->held(), SHIFT_LEFT | CTRL_RIGHT | CMD_LEFT);
  f.state->sync_generic(false, false, false, false);
  EXPECT_EQ(f.state->held(), 0u);
}

TEST(TapState, SwallowsOnlyRegisteredCombinations) {
  TapFixture f;
  f.add("ctrl+a");
  f.add("rshift");
  EXPECT_FALSE(f.state->swallows(Key::A, 0));
  f.state->modifier_key(CTRL_LEFT, true);
  EXPECT_TRUE(f.state->swallows(Key::A, 0));
  EXPECT_FALSE(f.state->swallows(Key::B, 0));
  f.state->modifier_key(CTRL_LEFT, false);
  // Right shift was never passed to modifier_key, so the bit given here must count by itself.
  EXPECT_TRUE(f.state->swallows(std::nullopt, SHIFT_RIGHT));
  EXPECT_FALSE(f.state->swallows(std::nullopt, SHIFT_LEFT));
  // Without a registered set (key recording) nothing is swallowed.
  auto [tx, rx] = core::channel<KeyEvent>();
  TapState bare(std::move(tx), nullptr);
  EXPECT_FALSE(bare.swallows(std::nullopt, SHIFT_RIGHT));
}

}  // namespace
}  // namespace vellacor::kestu_keys
