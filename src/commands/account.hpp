#pragma once
// The account's commands and its wiring into the application: the session
// state, the sign-in links that arrive as deep links, and the commands the
// sign-in page and the Account section call.
#include <memory>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"

namespace vellacor::network {
class AuthTokenState;
}

namespace vellacor::commands {

inline constexpr std::string_view kSignInFailedEvent = "auth-sign-in-failed";

// Registers the AccountManager and restores the stored sign-in off the main thread.
void start_account(desktop::App& app, std::shared_ptr<network::AuthTokenState> auth_token);
// Hands the sign-in callbacks among `urls` to the account, off the calling thread.
void handle_sign_in_links(const desktop::App& app, const std::vector<std::string>& urls);

void register_account_commands(CommandTable& table);

}  // namespace vellacor::commands
