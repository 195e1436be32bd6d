#pragma once
// Everything other modules use of the settings: the record and its forms, the
// built-in defaults, the strict reader, the store access and the directories.
#include "settings/app_dirs.hpp"
#include "settings/app_settings.hpp"
#include "settings/defaults.hpp"
#include "settings/reader.hpp"
#include "settings/store.hpp"
