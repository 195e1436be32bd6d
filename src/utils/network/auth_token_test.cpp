/*
 * Checks that AuthTokenState returns the latest token or none, that readers on other threads get
 * whole values during replacement, and that an application hands out the very object registered
 * with it.
 */
#include "utils/network/auth_token.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "desktop/testing.hpp"

using namespace vellacor;
using network::AuthTokenState;

TEST(AuthTokenState, NoTokenUntilSetAndNoneAfterClearing) {
  AuthTokenState state;
  EXPECT_EQ(state.token(), std::nullopt);
  state.set_token("eyJ.first");
  EXPECT_EQ(state.token(), "eyJ.first");
  state.set_token("eyJ.second");
  EXPECT_EQ(state.token(), "eyJ.second");
  state.set_token(std::nullopt);
  EXPECT_EQ(state.token(), std::nullopt);
}

TEST(AuthTokenState, ReadersSeeOneWholeTokenNeverAMixture) {
  AuthTokenState state;
  const std::string a(4096, 'a');
  const std::string b(8192, 'b');
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto t = state.token();
        if (t && *t != a && *t != b) ++torn;
      }
    });
  // Cycles through both tokens and none: i = 0 stores b, 1 stores a, 2 clears, 3 stores a, 4
  // stores b, 5 clears. The lengths differ, 4096 against 8192, so a copy taken during an unguarded
  // replacement would match neither string and count as torn.
  for (int i = 0; i < 2000; ++i) state.set_token(i % 3 == 2 ? std::nullopt : std::optional(i % 2 ? a : b));
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST(AuthTokenState, LookedUpFromTheApplicationOnceRegistered) {
  desktop::test_support::HeadlessApp before;
  EXPECT_EQ(network::lookup_auth_token_state(before.app()), nullptr);

  auto registered = std::make_shared<AuthTokenState>();
  desktop::test_support::HeadlessApp app([&](desktop::AppBuilder& b) { b.manage(registered); });
  auto found = network::lookup_auth_token_state(app.app());
  ASSERT_EQ(found, registered);
  found->set_token("tok");
  EXPECT_EQ(registered->token(), "tok");
}
