// The sensor configuration: the initialisation text names a directory, its
// "kelvane-oss.json" is the configuration, anything unusable means the
// default; the first one stored stays for the life of the process.
#include "config.h"

#include <atomic>
#include <cstring>
#include <optional>
#include <string>

#include "../identity/identity.h"
#include "../json/reader.h"
#include "../fixed_names.h"
#include "../text/utf8.h"

namespace sorvel::config {

namespace {

// Set once and never freed: readers hold the pointer without a lock, and the
// value has to outlive every thread that might still read it at exit.
std::atomic<const json::JsonValue*> g_sensor_config{nullptr};

std::optional<std::string> config_dir_of(const char* init_text) {
    if (init_text == nullptr) return std::nullopt;
    std::string_view text(init_text, std::strlen(init_text));
    if (!text::is_valid_utf8(text)) return std::nullopt;
    auto doc = json::parse_json_text(text.data(), text.size());
    if (!doc) return std::nullopt;
    const json::JsonValue* dir = json::get(*doc, "config_dir");
    if (dir == nullptr || !dir->is_string()) return std::nullopt;
    return dir->as_string();
}

std::string config_file_path(std::string dir) {
    if (!dir.empty() && dir.back() != '/') dir += '/';
    dir += CONFIG_FILE_NAME;
    return dir;
}

}  // namespace

json::JsonValue default_sensor_config() {
    json::JsonObject imports;
    imports.insert("enable", json::JsonValue(true));
    imports.insert("fileslist", json::JsonValue(true));
    json::JsonObject config;
    config.insert("enable", json::JsonValue(true));
    config.insert("imports", json::JsonValue(std::move(imports)));
    config.insert("mcp", json::JsonValue(true));
    return json::JsonValue(std::move(config));
}

json::JsonValue read_sensor_config(const char* init_text) {
    std::optional<std::string> dir = config_dir_of(init_text);
    if (!dir) return default_sensor_config();
    // A NUL inside the directory text would silently name a shorter path.
    if (dir->find('\0') != std::string::npos) return default_sensor_config();
    std::optional<std::string> text = identity::read_utf8_file(config_file_path(*dir).c_str());
    if (!text) return default_sensor_config();
    auto doc = json::parse_json_text(text->data(), text->size());
    if (!doc) return default_sensor_config();
    return std::move(*doc);
}

void load_sensor_config(const char* init_text) {
    auto* candidate = new json::JsonValue(read_sensor_config(init_text));
    const json::JsonValue* expected = nullptr;
    if (!g_sensor_config.compare_exchange_strong(expected, candidate, std::memory_order_acq_rel,
                                                 std::memory_order_acquire)) {
        delete candidate;  // an earlier initialisation already stored one
    }
}

const json::JsonValue* SENSOR_CONFIG() { return g_sensor_config.load(std::memory_order_acquire); }

}  // namespace sorvel::config
