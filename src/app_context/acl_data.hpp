#pragma once
// Reads the tables that acl/generate.py writes as JSON into the generated
// sources. The data is generated with the program, so a malformed text is a
// build fault: it throws instead of returning partial tables.
#include <string_view>

#include "app_context/acl.hpp"

namespace vellacor::app_context {

ManifestCatalogue manifest_catalogue_from_data(std::string_view data);
desktop::AccessTable access_table_from_data(std::string_view data);

}  // namespace vellacor::app_context
