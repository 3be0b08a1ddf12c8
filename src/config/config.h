// The sensor configuration: named by the initialisation text's "config_dir",
// read from "kelvane-oss.json" there, else the built-in default; stored once.
#pragma once

#include "../json/value.h"

namespace sorvel::config {

// {"enable":true,"imports":{"enable":true,"fileslist":true},"mcp":true}
json::JsonValue default_sensor_config();

// Works out the configuration for an initialisation text (null means none);
// never fails, falling back to the default.
json::JsonValue read_sensor_config(const char* init_text);

// read_sensor_config, then store it in SENSOR_CONFIG unless one is stored.
void load_sensor_config(const char* init_text);

// The stored configuration, or null before the first initialisation.
const json::JsonValue* SENSOR_CONFIG();

}  // namespace sorvel::config
