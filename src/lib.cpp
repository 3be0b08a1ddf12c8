// The exported C entry points: thin wrappers that call into the layers and
// turn outcomes into status codes and result-slot contents.
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "../include/sorvel.h"
#include "config/config.h"
#include "error.h"
#include "identity/runtime.h"
#include "json/writer.h"
#include "result_slot.h"
#include "spool/paths.h"
#include "spool/record.h"
#include "spool/startup.h"
#include "spool/trim.h"

namespace sorvel {
namespace {

// Nothing may unwind into the host. Running out of memory is the one failure
// that ends the process, with a single line on stderr.
template <class F>
auto guarded(F&& body) noexcept -> decltype(body()) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        std::fputs("sorvel: out of memory\n", stderr);
    } catch (...) {
        std::fputs("sorvel: unexpected internal failure\n", stderr);
    }
    std::abort();
}

// Out of line, so the successful event's path stays short.
[[gnu::noinline, gnu::cold]] int32_t report_record_error(const spool::RecordError& e) {
    switch (e.kind) {
        case spool::RecordError::Kind::Parse:
            return report_error(Error::json(e.parse.display()));
        case spool::RecordError::Kind::JsonWrite:
            // The record's JSON text did not reach the file whole.
            return report_error(Error::json(e.io.display()));
        case spool::RecordError::Kind::Io:
            break;
    }
    return report_error(Error::io(e.io.display()));
}

int32_t init(const char* init_text) {
    config::load_sensor_config(init_text);
    const std::string dir = spool::event_spool_dir();
    (void)spool::create_event_spool_dir(dir);
    spool::trim_event_spool(dir);
    // The component id is resolved before the principal.
    const std::string& component_id = identity::COMPONENT_ID();
    (void)spool::spool_sensor_startup(dir, component_id, identity::PRINCIPAL());
    return SORVEL_OK;
}

}  // namespace
}  // namespace sorvel

using namespace sorvel;

extern "C" {

SORVEL_API int32_t sorvel_init(uintptr_t, const char* init_json) noexcept {
    return guarded([&] { return init(init_json); });
}

SORVEL_API int32_t sorvel_init_forksafe(uintptr_t, const char* init_json) noexcept {
    return guarded([&] { return init(init_json); });
}

SORVEL_API int32_t sorvel_event(const char* data, uint64_t len, int32_t* status) noexcept {
    return guarded([&]() -> int32_t {
        // A null pointer reads as no bytes rather than crashing the host.
        if (data == nullptr) {
            data = "";
            len = 0;
        }
        auto written = spool::spool_event(data, static_cast<std::size_t>(len));
        if (!written) [[unlikely]]
            return report_record_error(written.error());
        if (status != nullptr) *status = SORVEL_OK;
        empty_result_slot();
        return SORVEL_OK;
    });
}

SORVEL_API int32_t sorvel_get_runtime_info(void) noexcept {
    return guarded([] {
        fill_result_slot(ContextKind::RuntimeInfo, identity::runtime_info_text());
        return int32_t{SORVEL_OK};
    });
}

SORVEL_API int32_t sorvel_get_sensor_config(void) noexcept {
    return guarded([]() -> int32_t {
        const json::JsonValue* config = config::SENSOR_CONFIG();
        if (config == nullptr) return report_error(Error::not_initialized());
        fill_result_slot(ContextKind::SensorConfig, json::json_text(*config));
        return SORVEL_OK;
    });
}

SORVEL_API int32_t sorvel_get_sensor_id(uint64_t* out) noexcept {
    if (out != nullptr) *out = SORVEL_SENSOR_ID;
    return SORVEL_OK;
}

SORVEL_API void sorvel_last_error_msg(const char** out) noexcept {
    if (out != nullptr) *out = result_slot_text(ContextKind::ErrorMsg);
}

SORVEL_API void sorvel_last_modification(const char** out) noexcept {
    if (out != nullptr) *out = result_slot_text(ContextKind::Modification);
}

SORVEL_API void sorvel_last_runtime_info(const char** out) noexcept {
    if (out != nullptr) *out = result_slot_text(ContextKind::RuntimeInfo);
}

SORVEL_API void sorvel_last_sensor_config(const char** out) noexcept {
    if (out != nullptr) *out = result_slot_text(ContextKind::SensorConfig);
}

SORVEL_API int32_t sorvel_poll(void) noexcept { return SORVEL_OK; }
SORVEL_API int32_t sorvel_run(void) noexcept { return SORVEL_OK; }
SORVEL_API int32_t sorvel_reset(void) noexcept { return SORVEL_OK; }
SORVEL_API int32_t sorvel_tracing_stderr(void) noexcept { return SORVEL_OK; }
SORVEL_API int32_t sorvel_tracing_file(void) noexcept { return SORVEL_OK; }
SORVEL_API int32_t sorvel_tracing_log(void) noexcept { return SORVEL_OK; }

}  // extern "C"
