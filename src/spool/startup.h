// The startup record: the first line an initialised process writes.
#pragma once

#include <optional>
#include <string>

#include "../expected.h"
#include "../platform/platform.h"

namespace sorvel::spool {

// Appends the startup record to the calling thread's generation-0 file.
Expected<void, platform::IoError> spool_sensor_startup(const std::string& dir,
                                                       const std::string& component_id,
                                                       const std::optional<std::string>& principal);

}  // namespace sorvel::spool
