/*
 * Turns the argument list into a CliArgs, or into a CliExit holding the text to print and the
 * status. One flag table drives the option registration, the help text and the check for flags
 * with values. That check runs before CLI11 parses; what CLI11 collects as positionals is then
 * accepted only if it is a link of the own scheme. Nothing is printed here and the process is not
 * ended.
 */
#include "cli/cli.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <filesystem>

namespace vellacor::cli {
namespace {

struct FlagDefinition {
  const char* name;
  const char* help;
  // A member pointer, so that one loop can bind each table row to its own bool in CliArgs.
  bool CliArgs::*field;
};

constexpr FlagDefinition kFlags[] = {
    {"start-hidden", "Start with the main window hidden", &CliArgs::start_hidden},
    {"no-tray", "Disable the system tray icon", &CliArgs::no_tray},
    {"toggle-transcription", "Toggle transcription on/off (sent to running instance)",
     &CliArgs::toggle_transcription},
    {"toggle-post-process",
     "Toggle transcription with post-processing on/off (sent to running instance)", &CliArgs::toggle_post_process},
    {"cancel", "Cancel the current operation (sent to running instance)", &CliArgs::cancel},
    {"debug", "Enable debug mode with verbose logging", &CliArgs::debug},
};

std::string program_name(const std::vector<std::string>& argv) {
  if (argv.empty()) return "vellacor";
  auto name = std::filesystem::path(argv.front()).filename().string();
  // A path ending in a slash has an empty file name and gets the default as well.
  return name.empty() ? "vellacor" : name;
}

std::string usage_line(const std::string& name) { return "Usage: " + name + " [OPTIONS]\n"; }

// The hidden link argument stays out of the usage line too.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App* app, std::string) const override { return usage_line(app->get_name()); }
};

CliExit usage_error(const CLI::App& app, const std::string& message) {
  return {2, "",
          message + "\n\n" + usage_line(app.get_name()) + "\nFor more information, try '--help'.\n"};
}

}  // namespace

bool is_deep_link(std::string_view arg) {
  constexpr std::string_view prefix = "vellacor://";
  // The size check must come first: std::equal reads as many characters from arg as the prefix
  // has, 11 in all.
  return arg.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), arg.begin(), [](char p, char c) {
           return p == (c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
         });
}

ParseOutcome parse_command_line(const std::vector<std::string>& argv) {
  CLI::App app{"Vellacor - Speech to Text", program_name(argv)};
  app.formatter(std::make_shared<HelpFormatter>());
  app.set_help_flag("-h,--help", "Print help");
  CliArgs args;
  for (const auto& flag : kFlags) {
    // CLI11 writes straight into args, which therefore has to outlive the parse below.
    app.add_flag(std::string("--") + flag.name, args.*flag.field, flag.help)->disable_flag_override();
  }
  // Links come from the desktop, not from people: kept off the help page.
  std::vector<std::string> positionals;
  // An empty group name is how CLI11 hides an option from the help page.
  app.add_option("link", positionals)->group("");

  // Flags take no value at all; CLI11 alone would let "--debug=true" through.
  for (std::size_t i = 1; i < argv.size() && argv[i] != "--"; ++i) {
    for (const auto& flag : kFlags) {
      auto with_value = std::string("--") + flag.name + "=";
      if (argv[i].starts_with(with_value))
        return usage_error(app, "Option --" + std::string(flag.name) + " takes no value but was given '" +
                                    argv[i].substr(with_value.size()) + "'");
    }
  }

  std::vector<std::string> reversed(argv.rbegin(), argv.rend());
  if (!reversed.empty()) reversed.pop_back();  // the executable path
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp derives from ParseError, so it has to be caught first; otherwise asking for help
    // would end with status 2.
    return CliExit{0, app.help(), ""};
  } catch (const CLI::ParseError& e) {
    return usage_error(app, e.what());
  }

  for (auto& p : positionals) {
    if (!is_deep_link(p)) return usage_error(app, "The following argument was not expected: " + p);
    args.deep_links.push_back(std::move(p));
  }
  return args;
}

}  // namespace vellacor::cli
