#pragma once
// The command line: six flags, help, and any vellacor:// link the desktop
// hands over when the link is opened.
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vellacor::cli {

struct CliArgs {
  bool start_hidden = false;
  bool no_tray = false;
  bool toggle_transcription = false;
  bool toggle_post_process = false;
  bool cancel = false;
  bool debug = false;
  // Links of the application's own scheme, in command-line order: on Linux a
  // deep link arrives as an argument of a new launch.
  std::vector<std::string> deep_links;

  bool operator==(const CliArgs&) const = default;
};

// Help (status 0) or a malformed command line (status 2), with what to print.
struct CliExit {
  int status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

using ParseOutcome = std::variant<CliArgs, CliExit>;

// `argv` holds the executable path first, then the arguments.
ParseOutcome parse_command_line(const std::vector<std::string>& argv);

// True for "vellacor://..." (scheme compared without regard to case).
bool is_deep_link(std::string_view arg);

}  // namespace vellacor::cli
