#pragma once
// Answers the page scheme's requests from an EmbeddedPageStore: path
// resolution with the page fallback, content types, and a content-security
// policy per HTML response with fresh nonces and the store's script hashes.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/page_store.hpp"

namespace vellacor::desktop {

// The scheme the windows load their pages from: vellacor://localhost/<path>.
inline constexpr std::string_view kPageScheme = "vellacor";
inline constexpr std::string_view kPageOrigin = "vellacor://localhost";

struct PageResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string key;  // the served asset, empty when none
};

class PageServer {
 public:
  // `policy`: the configured content-security policy, directives joined by ";".
  PageServer(EmbeddedPageStore store, std::string policy) : store_(store), policy_(std::move(policy)) {}

  // `path` is the request's path as it arrived (still percent-encoded).
  PageResponse serve(std::string_view path) const;

  const EmbeddedPageStore& store() const { return store_; }
  const std::string& policy() const { return policy_; }

 private:
  EmbeddedPageStore store_;
  std::string policy_;
};

// Exposed for tests.
std::string percent_decode_lossy(std::string_view in);
std::string_view content_type_for(std::string_view key);
// 64 bits from the system's entropy source, as a decimal number; stops the
// program when there is no entropy.
std::string fresh_nonce();

}  // namespace vellacor::desktop
