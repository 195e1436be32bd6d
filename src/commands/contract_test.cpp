// The command table the back end registers must be the one the pages' bindings
// are generated from: same names, same sync/async mode, and the argument keys
// the contract names in the camelCase form the dispatcher reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <set>
#include <string>

#include "commands/table.hpp"

namespace vellacor::commands {
namespace {

Json load_contract() {
  std::ifstream in(VELLACOR_COMMAND_CONTRACT);
  return Json::parse(in);
}

// Contract commands whose modules are not built yet. The test fails when one
// of them gets registered (take it off this list) or another one goes missing.
const std::set<std::string> kNotYetRegistered = {};

TEST(CommandContract, ListsEveryCommandOnceWithItsShape) {
  Json contract = load_contract();
  const Json& commands = contract.at("commands");
  // The pages' 122, whether the keymap has an Fn key, the paste delay (which
  // no other command stores), the three account commands, and the three that
  // store the filler words, the system-audio source and a custom provider's
  // structured-output flag, and whether a remote speech service is configured.
  ASSERT_EQ(commands.size(), 131u);
  std::set<std::string> names;
  int async = 0, plain = 0;
  for (const auto& c : commands) {
    std::string name = c.at("name");
    EXPECT_TRUE(names.insert(name).second) << name << " is listed twice";
    async += c.at("async").get<bool>();
    plain += !c.at("fallible").get<bool>();
    for (const auto& arg : c.at("args")) {
      std::string key = arg.at(0);
      EXPECT_EQ(camel_case_key(key), key) << name << ": " << key << " is not a camelCase key";
    }
  }
  EXPECT_EQ(async, 30);
  EXPECT_EQ(plain, 18);
}

TEST(CommandContract, RegisteredTableMatchesTheContract) {
  Json contract = load_contract();
  CommandTable table = build_command_table();

  std::set<std::string> in_contract, missing;
  for (const auto& c : contract.at("commands")) {
    std::string name = c.at("name");
    in_contract.insert(name);
    auto mode = table.mode(name);
    if (!mode) {
      missing.insert(name);
      continue;
    }
    Mode expected = c.at("async").get<bool>() ? Mode::async : Mode::sync;
    EXPECT_EQ(*mode, expected) << name << " is registered as " << (*mode == Mode::async ? "async" : "sync");
  }
  for (const auto& name : table.names())
    EXPECT_TRUE(in_contract.contains(name)) << name << " is registered but not in the contract";

  for (const auto& name : missing)
    EXPECT_TRUE(kNotYetRegistered.contains(name)) << name << " is in the contract but not registered";
  for (const auto& name : kNotYetRegistered)
    EXPECT_TRUE(missing.contains(name)) << name << " is registered now: take it off the not-yet-registered list";
  if (!missing.empty()) {
    std::string list;
    for (const auto& n : missing) list += " " + n;
    std::cout << "not yet registered (" << missing.size() << "):" << list << "\n";
  }
}

}  // namespace
}  // namespace vellacor::commands
