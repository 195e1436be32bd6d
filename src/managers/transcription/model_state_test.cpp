/*
 * Compares the serialised text of events from each factory with exact JSON, so a changed key order
 * or an omitted null fails the test.
 */
#include "managers/transcription/model_state.hpp"

#include <gtest/gtest.h>

using namespace vellacor::transcription;

TEST(ModelStateEvent, PayloadsKeepTheirKeyOrderAndWriteNulls) {
  // The last name is split across literals because a raw string would keep \xc3\xbc as eight plain
  // characters instead of the two UTF-8 bytes. The expected output holds those bytes unescaped, as
  // dump() writes them by default.
  const std::vector<std::pair<ModelStateEvent, std::string>> cases{
      {ModelStateEvent::loading_started("m1"),
       R"({"event_type":"loading_started","model_id":"m1","model_name":null,"error":null})"},
      {ModelStateEvent::loading_completed("m1", "Model One"),
       R"({"event_type":"loading_completed","model_id":"m1","model_name":"Model One","error":null})"},
      {ModelStateEvent::loading_failed("m1", "Model One", "Model not downloaded"),
       R"({"event_type":"loading_failed","model_id":"m1","model_name":"Model One","error":"Model not downloaded"})"},
      {ModelStateEvent::unloaded(), R"({"event_type":"unloaded","model_id":null,"model_name":null,"error":null})"},
      {ModelStateEvent::unloaded("Engine panicked: x"),
       R"({"event_type":"unloaded","model_id":null,"model_name":null,"error":"Engine panicked: x"})"},
      {ModelStateEvent::selection_changed("m2", "Zwei \xc3\xbc"),
       R"({"event_type":"selection_changed","model_id":"m2","model_name":"Zwei )"
       "\xc3\xbc"
       R"(","error":null})"},
  };
  for (const auto& [event, text] : cases) EXPECT_EQ(model_state_payload(event).dump(), text);
}
