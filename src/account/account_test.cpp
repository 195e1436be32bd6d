/*
 * Drives a real AccountManager against an OpenID Connect provider scripted on a loopback server,
 * so sign-in, restore, renewal and sign-out run through actual HTTP requests. Harness joins the
 * two with an in-memory credential store, and records the addresses the manager asks to open and
 * the session changes it announces. A typical test starts a sign-in, cuts the state out of the
 * returned address, feeds a callback link back in, then compares the token, the store and the
 * announcements. The provider answers on the server's side while the manager may renew on its own
 * thread, so the shared records sit behind mutexes. Two table tests call is_sign_in_link directly
 * and need no provider.
 */
#include "account/account.hpp"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>

#include "settings/credentials.hpp"
#include "utils/network/auth_token.hpp"
#include "utils/network/testing/loopback_http_server.hpp"

namespace vellacor::account {
namespace {

using network::test_support::CapturedRequest;
using network::test_support::LoopbackHttpServer;
using network::test_support::RefusingPort;
using network::test_support::ScriptedReply;

// Splits a form body at '&' and then at the first '='. Values are not percent-decoded, which is
// enough for the plain tokens used here. A piece without '=' is skipped and a repeated key keeps
// its last value, so "a=1&b&a=2" gives just a=2.
std::map<std::string, std::string> form(const std::string& body) {
  std::map<std::string, std::string> out;
  std::size_t at = 0;
  // The bound includes size() because a body ending in '&' leaves at equal to it; substr then
  // yields an empty piece, and the loop ends at the break below.
  while (at <= body.size()) {
    auto amp = body.find('&', at);
    auto pair = body.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    auto eq = pair.find('=');
    if (eq != std::string::npos) out[pair.substr(0, eq)] = pair.substr(eq + 1);
    if (amp == std::string::npos) break;
    at = amp + 1;
  }
  return out;
}

// A loopback OpenID Connect provider with scripted tokens: access tokens it
// accepts, refresh tokens it exchanges, and the tokens revoked since.
struct FakeProvider {
  // Guards the token sets, since answer() serves requests while the test thread may change them.
  std::mutex mutex;
  std::set<std::string> valid_access{"access-1"};
  std::set<std::string> valid_refresh{"refresh-1"};
  std::vector<std::string> revoked;
  int issued = 0;
  // Lifetime in seconds sent with each token reply. A test lowers it to bring the renewal timer
  // close.
  long expires_in = 3600;
  // Maps an access token to its user. Every token added to valid_access needs an entry here, or
  // /userinfo would answer with an empty sub.
  std::map<std::string, std::string> owner{{"access-1", "user-1"}};
  std::atomic<bool> slow = false;
  // Runs (outside the lock) before a token request is answered.
  std::function<void()> before_token;

  // Declared after the state its handler uses, so that state exists before the server does and is
  // destroyed after it.
  LoopbackHttpServer server{[this](const CapturedRequest& r) { return answer(r); }};

  ScriptedReply answer(const CapturedRequest& r) {
    // The hook may block for as long as a test likes. Running it before the lock is taken leaves
    // other requests and the test free to use the mutex meanwhile.
    if (r.target == "/token" && before_token) before_token();
    std::lock_guard lock(mutex);
    // Applies to every target, so the caller gets no answer and its own timeout has to end the
    // wait.
    if (slow) return ScriptedReply::hang();
    // The endpoints announced below point back to this same server, so the client's later calls
    // arrive here too.
    auto base = server.url();
    if (r.target == "/.well-known/openid-configuration")
      return ScriptedReply::json(200, nlohmann::json{{"issuer", base},
                                                     {"userinfo_endpoint", base + "/userinfo"},
                                                     {"token_endpoint", base + "/token"},
                                                     {"revocation_endpoint", base + "/revoke"}}
                                          .dump());
    if (r.target == "/userinfo") {
      auto auth = r.header("Authorization").value_or("");
      // A missing or differently formed header becomes an empty token, which valid_access does not
      // hold, so it ends in the 401 below.
      auto token = auth.starts_with("Bearer ") ? auth.substr(7) : "";
      if (!valid_access.contains(token)) return ScriptedReply::json(401, R"({"error":"invalid_token"})");
      auto sub = owner[token];
      return ScriptedReply::json(200, nlohmann::json{{"sub", sub}, {"email", sub + "@example.org"}}.dump());
    }
    if (r.target == "/token") {
      auto f = form(r.body);
      // The client key has to match the one Harness::make configures. The 400 with invalid_grant
      // is what the manager takes as a refusal that ends the session, unlike a timeout.
      if (f["grant_type"] != "refresh_token" || f["client_id"] != "pk_test" || !valid_refresh.contains(f["refresh_token"]))
        return ScriptedReply::json(400, R"({"error":"invalid_grant"})");
      // A refresh token works once. Exchanging refresh-1 first yields access-r1 and refresh-r1,
      // and offering refresh-1 again gets a 400. The earlier access token stays valid.
      valid_refresh.erase(f["refresh_token"]);  // rotation
      ++issued;
      auto access = "access-r" + std::to_string(issued);
      auto refresh = "refresh-r" + std::to_string(issued);
      valid_access.insert(access);
      valid_refresh.insert(refresh);
      owner[access] = "user-1";
      return ScriptedReply::json(
          200, nlohmann::json{{"access_token", access}, {"refresh_token", refresh}, {"expires_in", expires_in}}.dump());
    }
    if (r.target == "/revoke") {
      auto token = form(r.body)["token"];
      // Kept in order of arrival, so a test can check which token was revoked first. Unknown
      // tokens are recorded and answered with 200 as well.
      revoked.push_back(token);
      valid_access.erase(token);
      valid_refresh.erase(token);
      return ScriptedReply::json(200, "{}");
    }
    return ScriptedReply::json(404, "{}");
  }
};

// The manager is the last member and so is destroyed first. Its destructor joins the renewal
// thread while the provider, the mutex and the records that its hooks write to still exist.
struct Harness {
  FakeProvider provider;
  std::shared_ptr<settings::MemoryCredentialStore> credentials = std::make_shared<settings::MemoryCredentialStore>();
  std::shared_ptr<network::AuthTokenState> token = std::make_shared<network::AuthTokenState>();
  std::mutex mutex;
  std::vector<std::optional<UserInfo>> announced;
  std::vector<std::string> opened;
  std::unique_ptr<AccountManager> manager;

  // Without a URL the manager talks to the fake provider. An empty string counts as given and
  // stands for a build with no account service.
  explicit Harness(std::optional<std::string> service_url = std::nullopt,
                   std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    make(service_url.value_or(provider.server.url()), timeout);
  }
  // Replaces the manager but keeps the credential store and the token state. A pending sign-in
  // lives inside the manager, so one started before this call is lost.
  void make(const std::string& service_url, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    // Ends the old manager, and joins its renewal thread if it has one, before a new one shares
    // the same store.
    manager.reset();
    AccountManager::Hooks hooks;
    hooks.session_changed = [this](const std::optional<UserInfo>& u) {
      // A renewal announces from the manager's own thread, so the list needs the lock.
      std::lock_guard lock(mutex);
      announced.push_back(u);
    };
    hooks.open_url = [this](const std::string& url) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex);
      // Only records the address; no browser opens.
      opened.push_back(url);
      return {};
    };
    manager = std::make_unique<AccountManager>(
        AccountConfig{service_url, "pk_test", "https://www.example.org/vellacor", timeout}, credentials, token, hooks);
  }
  // Starts a new sign-in, which replaces the pending state of an earlier one, and returns its
  // state. The state is the last parameter, so everything after the seven characters of "&state="
  // belongs to it.
  std::string state_of_last_start() {
    auto url = manager->start_sign_in();
    EXPECT_TRUE(url) << url.error();
    auto at = url->find("&state=");
    return url->substr(at + 7);
  }
  // Inserts the values as they are, so they must need no percent-encoding. The hex state and the
  // token names used here do not.
  static std::string callback(const std::string& access, const std::string& refresh, const std::string& state) {
    return "vellacor://auth/callback?access_token=" + access + "&refresh_token=" + refresh + "&state=" + state;
  }
  // Reads the key under which the manager keeps its refresh token, and gives nothing when there is
  // no such entry.
  std::optional<std::string> stored() {
    auto all = credentials->load_all();
    auto it = all->find("refresh_token");
    return it == all->end() ? std::nullopt : std::optional(it->second);
  }
};

TEST(AccountSignIn, TheSignInPageGetsTheCallbackAndAFreshStateEachTime) {
  Harness h;
  auto first = h.manager->start_sign_in();
  auto second = h.manager->start_sign_in();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->starts_with("https://www.example.org/vellacor/login?redirect=vellacor://auth/callback&state="))
      << *first;
  EXPECT_NE(*first, *second);
  // Each state is 32 random bytes written as 64 hex digits, so the addresses differ in content but
  // not in length.
  EXPECT_EQ(first->size(), second->size());
  EXPECT_EQ(h.opened, (std::vector<std::string>{*first, *second}));
}

// The five ways the service can answer a sign-in link with the right state.
TEST(AccountSignIn, TheServiceDecidesWhetherTheTokensMakeASession) {
  struct Case {
    const char* name;
    std::string access;
    std::string refresh;
    std::function<void(Harness&)> arrange;
    std::string error;  // empty: signed in
    std::string token_after;
  } cases[] = {
      {"valid", "access-1", "refresh-1", [](Harness&) {}, "", "access-1"},
      {"expired access token, renewed", "access-old", "refresh-1", [](Harness&) {}, "", "access-r1"},
      {"revoked", "access-old", "refresh-gone", [](Harness&) {}, "ended the sign-in", ""},
      {"unreachable", "access-1", "refresh-1",
       [](Harness& h) {
         // Static, because the manager contacts this port only after the lambda has returned.
         static RefusingPort refusing;
         h.make(refusing.url());
       },
       "Could not reach", ""},
      {"slow", "access-1", "refresh-1",
       [](Harness& h) {
         // The server accepts the request but never replies, so the 400 ms timeout below decides
         // how long this case takes.
         h.provider.slow = true;
         h.make(h.provider.server.url(), std::chrono::milliseconds(400));
       },
       "timed out", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // Comes before the sign-in starts, because make() would throw away the manager that remembers
    // the state.
    c.arrange(h);
    auto state = h.state_of_last_start();
    auto r = h.manager->complete_sign_in(Harness::callback(c.access, c.refresh, state));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->id, "user-1");
      EXPECT_EQ(r->email, "user-1@example.org");
      // In the valid case the service accepts access-1 and no refresh happens. With access-old,
      // /userinfo answers 401, refresh-1 is exchanged once and access-r1 becomes the token.
      EXPECT_EQ(h.token->token(), c.token_after);
      EXPECT_TRUE(h.stored());
      // load() was not called, so no renewal thread runs and the one announcement comes from
      // complete_sign_in on this thread.
      ASSERT_EQ(h.announced.size(), 1u);
      EXPECT_EQ(h.announced[0]->id, "user-1");
      // The wait is zero because current_user waits for load(), which this test never calls; the
      // default would hold the test for 30 seconds before giving the same answer.
      EXPECT_TRUE(h.manager->current_user(std::chrono::milliseconds(0)));
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
      EXPECT_FALSE(h.token->token());
      EXPECT_FALSE(h.stored());
      // A failed validation returns before the token is stored or the session set, so there is
      // nothing to announce.
      EXPECT_TRUE(h.announced.empty());
    }
  }
}

// A link of the sign-in host may carry tokens in any of its forms, also the
// ones a URL parser refuses; each is the back end's, never a page's. Links of
// other hosts, schemes or paths that only mention it are not.
TEST(SignInLinkForms, EveryFormOfTheSignInHostIsALinkTable) {
  struct Case {
    const char* url;
    bool sign_in;
  };
  // Any number of slashes or backslashes after the colon is skipped, and the host then runs to the
  // next slash, backslash, '?' or '#'. What precedes '@' is a user part: "x@auth:1" has the host
  // auth, but "auth@open" has the host open. The host must match as a whole, so "authority" does
  // not count.
  const Case cases[] = {
      {"vellacor://auth/callback?access_token=A&refresh_token=B", true},
      {"vellacor://auth/callback/?access_token=A&refresh_token=B", true},
      {"vellacor://auth/Callback?access_token=A&refresh_token=B", true},
      {"vellacor://auth/callback?access_token=A A&refresh_token=B", true},
      {"vellacor://auth/callback#access_token=A&refresh_token=B", true},
      {"VELLACOR://AUTH/callback?access_token=A", true},
      {"vellacor://auth?access_token=A", true},
      {"vellacor://auth./callback?access_token=A", true},
      {"vellacor://x@auth:1/callback?access_token=A", true},
      {"vellacor:auth/callback?access_token=A", true},
      {"vellacor:///auth/callback?access_token=A", true},
      {"vellacor://auth\\callback?access_token=A", true},
      {"vellacor:\\\\auth\\callback?access_token=A", true},
      {"vellacor:// auth /callback?access_token=A", true},
      {"vellacor://open/auth", false},
      {"vellacor://open/settings", false},
      {"vellacor://authority/x", false},
      {"vellacor://authx/callback", false},
      {"vellacor://auth@open/callback?access_token=A", false},
      {"https://auth/callback", false},
      {"auth/callback", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_sign_in_link(c.url), c.sign_in) << c.url;
}

TEST(AccountSignIn, OnlyTheLinkOfTheSignInStartedHereIsAccepted) {
  Harness h;
  // Unsolicited: nothing pending.
  auto r = h.manager->complete_sign_in(Harness::callback("access-1", "refresh-1", "anything"));
  // The tokens are ones the service would accept, so the refusal comes from the missing pending
  // state alone.
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("No sign-in was started"), std::string::npos);

  // One pending sign-in serves the whole table, because a mismatch does not clear it. The forged
  // state has the full length and so tests the comparison of contents; the 10-character prefix and
  // the absent state already fail on length. Links of the wrong form or without both tokens are
  // turned away before the state is looked at.
  auto state = h.state_of_last_start();
  struct Case {
    const char* name;
    std::string url;
    std::string error;
  } refused[] = {
      {"forged state", Harness::callback("access-1", "refresh-1", std::string(state.size(), 'a')), "does not belong"},
      {"no state", "vellacor://auth/callback?access_token=access-1&refresh_token=refresh-1", "does not belong"},
      {"state prefix", Harness::callback("access-1", "refresh-1", state.substr(0, 10)), "does not belong"},
      {"one token", "vellacor://auth/callback?access_token=access-1&state=" + state, "lacks its tokens"},
      {"empty token", Harness::callback("access-1", "", state), "lacks its tokens"},
      {"other host", "vellacor://evil/callback?access_token=a&refresh_token=b&state=" + state, "Not a sign-in link"},
      {"other path", "vellacor://auth/other?access_token=a&refresh_token=b&state=" + state, "Not a sign-in link"},
      {"other scheme", "https://auth/callback?access_token=a&refresh_token=b&state=" + state, "Not a sign-in link"},
      {"not a URL", "vellacor://auth/callback?%%%", "Not a sign-in link"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto result = h.manager->complete_sign_in(c.url);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
  }
  EXPECT_TRUE(h.provider.server.requests().empty()) << "a refused link never reaches the service";
  EXPECT_FALSE(h.token->token());

  // The refused attempts did not use up the real sign-in; it works once
  // (scheme and host in any case, as URLs go).
  auto accepted = h.manager->complete_sign_in("VELLACOR://Auth/callback?access_token=access-1&refresh_token=refresh-1&state=" + state);
  ASSERT_TRUE(accepted) << accepted.error();
  // Both tokens are still valid at the provider, since accepting access-1 used up no refresh
  // token. Only the state, cleared by its first match, makes the second use fail.
  r = h.manager->complete_sign_in(Harness::callback("access-1", "refresh-1", state));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("No sign-in was started"), std::string::npos);
}

// A link that any URL parser could read as one of the sign-in host may carry
// tokens, so it stays with the back end: whatever the parser drops (tabs and
// line breaks anywhere, blanks at the ends), decodes (percent escapes) or
// maps (letter case, full-width letters, invisible characters) in the host.
TEST(AccountSignIn, EveryFormOfTheSignInHostIsASignInLink) {
  // The tail begins with '/', so in the forms with slashes the host ends exactly where the tail is
  // appended. Decoding repeats until nothing changes: "%2561uth" becomes "%61uth", then "auth".
  // After each round the port is cut again, which turns "auth%3A443" into "auth:443" and then
  // "auth". Blanks are trimmed only at the ends, so "au th" stays another host, and "%6" is too
  // short to be an escape and is kept as text.
  const std::string q = "/callback?access_token=A&refresh_token=B";
  struct Case {
    const char* name;
    std::string url;
    bool sign_in;
  } cases[] = {
      {"exact", "vellacor://auth" + q, true},
      {"letter case", "VELLACOR://AuTh" + q, true},
      {"user part and port", "vellacor://x@auth:1" + q, true},
      {"trailing dot", "vellacor://auth." + q, true},
      {"tab in the host", "vellacor://au\tth" + q, true},
      {"line feed in the host", "vellacor://auth\n" + q, true},
      {"carriage return in the host", "vellacor://a\ruth" + q, true},
      {"line break before the host", "vellacor://\r\nauth" + q, true},
      {"tab in the scheme", "vella\tcor://auth" + q, true},
      {"blanks around the link", " \t\x01vellacor://auth" + q + " \n", true},
      {"percent-encoded letter", "vellacor://%61uth" + q, true},
      {"whole host encoded, upper-case hex", "vellacor://%41%55%54%48" + q, true},
      {"encoded twice", "vellacor://%2561uth" + q, true},
      {"encoded dot", "vellacor://auth%2E" + q, true},
      {"encoded port", "vellacor://auth%3A443" + q, true},
      {"no-break space after the host", "vellacor://auth\u00a0" + q, true},
      {"no-break space before the host", "vellacor://\u00a0auth" + q, true},
      {"encoded no-break space", "vellacor://auth%C2%A0" + q, true},
      {"no-break space before the link", "\u00a0vellacor://auth" + q, true},
      {"soft hyphen inside the host", "vellacor://au\u00adth" + q, true},
      {"zero-width space inside the host", "vellacor://a\u200buth" + q, true},
      {"full-width letters", "vellacor://\uff41\uff55\uff54\uff48" + q, true},
      {"ideographic full stop", "vellacor://auth\u3002" + q, true},
      {"other host", "vellacor://open" + q, false},
      {"longer host", "vellacor://authority" + q, false},
      {"host with a space inside", "vellacor://au th" + q, false},
      {"encoded other host", "vellacor://%61uthx" + q, false},
      {"look-alike letter", "vellacor://\u0430uth" + q, false},  // Cyrillic a
      {"other scheme", "https://auth" + q, false},
      {"auth in the path", "vellacor://open/auth" + q, false},
      {"no scheme", "auth" + q, false},
      {"broken escape", "vellacor://%6" + q, false},
      {"invalid UTF-8", "vellacor://auth\xff" + q, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_sign_in_link(c.url), c.sign_in) << c.name;
}

TEST(AccountSignOut, ClearsTheSessionHereEvenWhenTheServiceIsDown) {
  for (bool service_up : {true, false}) {
    SCOPED_TRACE(service_up ? "service up" : "service down");
    // The short timeout bounds the wait for the hanging service in the second round.
    Harness h(std::nullopt, std::chrono::milliseconds(300));
    auto state = h.state_of_last_start();
    ASSERT_TRUE(h.manager->complete_sign_in(Harness::callback("access-1", "refresh-1", state)));
    ASSERT_TRUE(h.token->token());
    // Set only after the sign-in, which needs answers from the service.
    if (!service_up) h.provider.slow = true;  // hangs: the sign-out must still end the session here
    // Drops the announcement made by the sign-in, so the single one counted below is the
    // sign-out's.
    h.announced.clear();
    auto r = h.manager->sign_out();
    EXPECT_EQ(r.has_value(), service_up);
    EXPECT_FALSE(h.token->token());
    EXPECT_FALSE(h.stored());
    ASSERT_EQ(h.announced.size(), 1u);
    EXPECT_FALSE(h.announced[0]);
    EXPECT_FALSE(h.manager->current_user(std::chrono::milliseconds(0)));
    if (service_up) {
      // The refresh token goes first, and the access token follows only if that revocation
      // succeeded.
      EXPECT_EQ(h.provider.revoked, (std::vector<std::string>{"refresh-1", "access-1"}));
    }
  }
}

TEST(AccountRestore, TheStoredSignInIsRenewedAtStartOrDroppedWhenTheServiceEndedIt) {
  {
    // load() exchanges refresh-1 for access-r1 and refresh-r1, then asks /userinfo who the user
    // is. It restores quietly, so nothing is announced.
    Harness h;
    ASSERT_TRUE(h.credentials->store("refresh_token", "refresh-1"));
    h.manager->load();
    auto user = h.manager->current_user();
    ASSERT_TRUE(user);
    EXPECT_EQ(user->id, "user-1");
    EXPECT_EQ(h.token->token(), "access-r1");
    EXPECT_EQ(h.stored(), "refresh-r1");  // the rotated token replaces the old one
    EXPECT_TRUE(h.announced.empty());
  }
  {
    Harness h;
    // The provider does not know this token and answers 400. load() treats that as the end of the
    // sign-in and removes the entry.
    ASSERT_TRUE(h.credentials->store("refresh_token", "refresh-revoked"));
    h.manager->load();
    EXPECT_FALSE(h.manager->current_user());
    EXPECT_FALSE(h.stored());
  }
  {
    // Declared before the harness so that the port outlives the manager that points at it.
    RefusingPort refusing;
    Harness h(refusing.url());
    ASSERT_TRUE(h.credentials->store("refresh_token", "refresh-1"));
    h.manager->load();
    EXPECT_FALSE(h.manager->current_user());
    EXPECT_EQ(h.stored(), "refresh-1") << "an unreachable service is no reason to forget the sign-in";
  }
  {
    // load() neither reads the store nor starts a thread here, but it still marks itself finished,
    // so current_user answers at once instead of waiting out its 30 seconds.
    Harness h("");  // no account service in this build
    h.manager->load();
    EXPECT_FALSE(h.manager->current_user());
    EXPECT_FALSE(h.manager->start_sign_in());
  }
}

TEST(AccountRenewal, TheTokenIsRenewedBeforeItExpiresForTheSameUser) {
  Harness h;
  // kRenewAhead is 60 seconds, so tokens living 61 seconds fall due after one. It must be set
  // before load(), whose token reply carries the value.
  h.provider.expires_in = AccountManager::kRenewAhead.count() + 1;  // due a second after sign-in
  ASSERT_TRUE(h.credentials->store("refresh_token", "refresh-1"));
  h.manager->load();
  ASSERT_EQ(h.token->token(), "access-r1");
  // Gives the next token a long life. With 61 seconds again, a further renewal would follow a
  // second later and could move the token past access-r2.
  h.provider.expires_in = 3600;
  // Polls for at most 100 times 50 ms, about five seconds, and stops as soon as the token changes.
  for (int i = 0; i < 100 && h.token->token() == "access-r1"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(h.token->token(), "access-r2");
  // The renewal thread writes to this list. The lock is declared after the harness and so is
  // released before the manager's destructor joins that thread.
  std::lock_guard lock(h.mutex);
  ASSERT_EQ(h.announced.size(), 1u);
  EXPECT_EQ(h.announced[0]->id, "user-1");
}

TEST(AccountRenewal, ARenewalTheServiceRefusesSignsOut) {
  Harness h;
  ASSERT_TRUE(h.credentials->store("refresh_token", "refresh-1"));
  h.manager->load();
  ASSERT_TRUE(h.manager->current_user());
  {
    // The inner scope frees the mutex before renew(); held any longer, it would keep answer() from
    // replying to the token request.
    std::lock_guard lock(h.provider.mutex);
    h.provider.valid_refresh.clear();
  }
  EXPECT_FALSE(h.manager->renew());
  EXPECT_FALSE(h.token->token());
  EXPECT_FALSE(h.stored());
  std::lock_guard lock(h.mutex);
  // load() announces nothing, so the only entry is the sign-out caused by the refused renewal.
  ASSERT_EQ(h.announced.size(), 1u);
  EXPECT_FALSE(h.announced[0]);
}

TEST(AccountRenewal, ARenewalThatAnswersAfterASignOutDoesNotSignBackIn) {
  Harness h;
  ASSERT_TRUE(h.credentials->store("refresh_token", "refresh-1"));
  h.manager->load();
  ASSERT_TRUE(h.manager->current_user());
  std::promise<void> asked, release;
  auto released = release.get_future().share();
  // Installed after load(), whose own token request must not be held up. A promise can be set only
  // once, so this relies on renew() making a single token request: access-r2 is accepted at once
  // and needs no second refresh.
  h.provider.before_token = [&, released] {
    asked.set_value();
    released.wait();
  };
  std::thread renewal([&] { (void)h.manager->renew(); });
  // Once the request has arrived, renew() has already copied refresh-r1 from the live session and
  // holds the client mutex.
  asked.get_future().wait();
  // Needs its own thread: sign_out() clears the session first, then waits for the client mutex
  // that the renewal holds. Called here, it would keep this thread from reaching the release
  // below.
  std::thread sign_out([&] { (void)h.manager->sign_out(); });
  // Waits two seconds at most, well within the client's five-second timeout, so the renewal is
  // still held when the token is checked.
  for (int i = 0; i < 200 && h.token->token(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(h.token->token()) << "signed out while the renewal is still waiting";
  // The renewal now gets valid tokens, but set_session finds no session with refresh-r1 and
  // changes nothing, so the new refresh token is not stored either.
  release.set_value();
  renewal.join();
  sign_out.join();
  h.provider.before_token = nullptr;
  EXPECT_FALSE(h.token->token());
  EXPECT_FALSE(h.manager->current_user(std::chrono::milliseconds(0)));
  EXPECT_FALSE(h.stored());
}

TEST(AccountService, EndpointsThatWouldSendTokensInClearAreRefused) {
  // Plain http is accepted for the loopback hosts only; elsewhere the scheme has to be https.
  for (auto url : {"https://id.example/", "http://127.0.0.1:8080", "http://localhost/x"})
    EXPECT_TRUE(is_allowed_service_url(url)) << url;
  for (auto url : {"http://id.example", "http://localhost.evil.example", "http://127.0.0.1@evil.example", "ftp://x",
                   "", "https://"})
    EXPECT_FALSE(is_allowed_service_url(url)) << url;
  // The provider's own loopback address is allowed, so the refusal must come from the http
  // userinfo endpoint that its reply names.
  LoopbackHttpServer provider([](const CapturedRequest&) {
    return ScriptedReply::json(200, R"({"userinfo_endpoint":"http://id.example/userinfo",)"
                                    R"("token_endpoint":"https://id.example/token"})");
  });
  OidcClient client({provider.url(), "pk_test"});
  auto r = client.user_info("access-1");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("not an https URL"), std::string::npos);
  // The one request is the one that fetched the endpoints; the access token was not sent on to the
  // refused address.
  EXPECT_EQ(provider.requests().size(), 1u);
}

}  // namespace
}  // namespace vellacor::account
