// The startup record: one lifecycle line per initialisation, announcing the
// sensor, its component and its process in the thread's generation-0 file.
#include "startup.h"

#include "../../include/sorvel.h"
#include "timestamp.h"
#include "../json/writer.h"
#include "../platform/files.h"
#include "../text/utf8.h"
#include "paths.h"
#include "record.h"
#include "thread_state.h"

namespace sorvel::spool {

namespace {

json::JsonValue startup_record(const std::string& component_id, const std::optional<std::string>& principal) {
    json::JsonObject meta;
    meta.insert("name", json::JsonValue("sensor_startup"));
    meta.insert("type", json::JsonValue("sensor_lifecycle"));
    meta.insert("origin", json::JsonValue("kelvanepython"));
    meta.insert("sensor_id", json::JsonValue::from_unsigned(SORVEL_SENSOR_ID));
    meta.insert("source_event_id", json::JsonValue::from_unsigned(0));
    meta.insert("component_id", json::JsonValue(component_id));

    json::JsonObject record;
    record.insert("meta", json::JsonValue(std::move(meta)));
    record.insert("pid", json::JsonValue::from_unsigned(current_process_id()));
    // The host program's path, as reported: left out when unknown or not text.
    if (auto exe = platform::executable_path(); exe && text::is_valid_utf8(*exe)) {
        record.insert("file_path", json::JsonValue(std::move(*exe)));
    }
    if (principal) record.insert("principal", json::JsonValue(*principal));
    return json::JsonValue(std::move(record));
}

// The spool file is open write-only, so its last byte is read through a
// second descriptor. Unknown counts as a line end: no blank line is added.
bool ends_with_line_feed(const std::string& path, uint64_t size) {
    if (size == 0) return true;
    auto opened = platform::open_for_reading(path.c_str(), platform::FollowLinks::No);
    if (!opened) return true;
    char last = '\n';
    const bool read_one = platform::read_at(*opened, &last, 1, size - 1) == 1;
    platform::close_file(*opened);
    return !read_one || last == '\n';
}

}  // namespace

Expected<void, IoError> spool_sensor_startup(const std::string& dir, const std::string& component_id,
                                             const std::optional<std::string>& principal) {
    json::JsonValue record = startup_record(component_id, principal);

    // Always generation 0 and no size check: the announcement goes where a
    // collector looks first, whatever the thread has rolled to since.
    const std::string path = event_file_name(dir, current_process_id(), current_thread_number(), 0);
    auto opened = open_event_file(path);
    if (!opened) return unexpected(opened.error());
    const int fd = *opened;

    json::JsonObject envelope;
    envelope.insert("ts", json::JsonValue(utc_timestamp_text()));
    envelope.insert("event", std::move(record));
    // The spare leading line feed is written only after a fragment this
    // thread could not cut back; the record never joins onto it.
    std::string line = "\n";
    json::append_json(line, json::JsonValue(std::move(envelope)));
    line += '\n';

    // Initialisation is rare, so unlike an event it also looks for a
    // fragment that anything else left at the end of the file.
    const std::optional<platform::FileStatus> st = platform::open_file_status(fd);
    const bool fresh_line = st && !ends_with_line_feed(path, st->size);
    bool json_complete = false;
    auto result = append_record_line(fd, st ? &*st : nullptr, line, fresh_line, &json_complete);
    platform::close_file(fd);
    return result;
}

}  // namespace sorvel::spool
