// Entry point of Vellacor.
#include <CLI/CLI.hpp>

int main(int argc, char** argv) {
  CLI::App cli{"Vellacor: hold a shortcut, speak, and the text appears where you type."};
  cli.set_version_flag("");
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return cli.exit(e);
  }
  return 0;
}
