/* sorvel: an in-process event sensor driven through a flat C interface.
 *
 * Status codes
 *   SORVEL_OK               0  success
 *   SORVEL_NOT_INITIALIZED  1  no sensor configuration stored yet
 *   SORVEL_INVALID_ARGS     2  the event is not one JSON document, or writing
 *                             its JSON text to the spool file failed
 *   SORVEL_IO_ERROR         4  the spool directory or file could not be made
 *                             or opened, or the final line feed not written
 * No function returns any other value. A function that returns non-zero has
 * first put its message into the calling thread's result slot.
 *
 * The result slot
 *   Each thread has one slot. Text reaches the host only through it: a call
 *   that produces text leaves it there, and the matching sorvel_last_ getter
 *   lends a pointer to it. A lent text is owned by the library and stays valid
 *   until the same thread next calls sorvel_event, sorvel_get_runtime_info or
 *   sorvel_get_sensor_config, or until that thread ends. Copy it to keep it.
 *   Never free it or write through it. Calls on other threads never touch it.
 *
 * Threads
 *   Every function may be called from any thread, also concurrently. The
 *   library starts no thread, takes no lock of its own on the event path and
 *   keeps no file open between calls.
 *   Calls from destructors that run as a thread ends (a thread_local
 *   object's or a thread-specific key's) are supported, also after the
 *   library's own per-thread state was destroyed: the event goes to the
 *   thread's current spool file and the result slot works as above. The slot
 *   that serves such late calls is freed with the thread's key destructors;
 *   one made by a call after those have run is never freed.
 *
 * Null pointers never crash the library: a null event pointer reads as no
 * bytes, a null status or getter pointer is not written through, and a null
 * initialisation text means the default configuration.
 */
#ifndef SORVEL_H
#define SORVEL_H

#include <stdint.h>

#if defined(_WIN32)
#define SORVEL_API __declspec(dllexport)
#else
#define SORVEL_API __attribute__((visibility("default")))
#endif

/* No exception ever leaves a sorvel_ function. */
#if defined(__cplusplus)
#define SORVEL_NOEXCEPT noexcept
#else
#define SORVEL_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum {
    SORVEL_OK = 0,
    SORVEL_NOT_INITIALIZED = 1,
    SORVEL_INVALID_ARGS = 2,
    SORVEL_IO_ERROR = 4
};

/* The constant reported by sorvel_get_sensor_id and carried by the startup
 * record. */
#define SORVEL_SENSOR_ID 1u

/* Initialise the sensor: store the configuration named by `init_json` (its
 * member "config_dir" names a directory holding "kelvane-oss.json"; anything
 * unusable means the built-in default), create the spool directory, trim the
 * spool to its cap and append a startup record. Only the first call in a
 * process stores a configuration; every call appends a startup record.
 * `reserved` is never read. Always returns 0; the result slot is untouched. */
SORVEL_API int32_t sorvel_init(uintptr_t reserved, const char *init_json) SORVEL_NOEXCEPT;

/* The same function as sorvel_init under a second name. */
SORVEL_API int32_t sorvel_init_forksafe(uintptr_t reserved,
                                        const char *init_json) SORVEL_NOEXCEPT;

/* Record one event: `len` bytes of JSON text at `data` (not NUL-terminated;
 * a NUL byte is an ordinary byte). The value is appended to the calling
 * thread's spool file as the line {"event":<value>,"ts":"<UTC time>"}.
 * Returns 0, 2 or 4. On 0, *status receives 0 and the slot is emptied; on
 * failure *status is left untouched and the slot holds the message
 * ("Invalid arguments: ..." or "I/O error: ..."). */
SORVEL_API int32_t sorvel_event(const char *data, uint64_t len,
                                int32_t *status) SORVEL_NOEXCEPT;

/* Put {"component_id":...,"principal":...} into the slot as runtime
 * information. Always returns 0. */
SORVEL_API int32_t sorvel_get_runtime_info(void) SORVEL_NOEXCEPT;

/* Put the stored configuration's compact JSON text into the slot and return
 * 0; before any initialisation, leave "Not initialized" and return 1. */
SORVEL_API int32_t sorvel_get_sensor_config(void) SORVEL_NOEXCEPT;

/* Store the sensor id, 1, through `out`. Always returns 0; slot untouched. */
SORVEL_API int32_t sorvel_get_sensor_id(uint64_t *out) SORVEL_NOEXCEPT;

/* Getters: store the address of the slot's text through `out` when the slot
 * holds the getter's kind, otherwise a null pointer. They never change the
 * slot, so reading twice gives the same address. */
SORVEL_API void sorvel_last_error_msg(const char **out) SORVEL_NOEXCEPT;
SORVEL_API void sorvel_last_modification(const char **out) SORVEL_NOEXCEPT; /* always null */
SORVEL_API void sorvel_last_runtime_info(const char **out) SORVEL_NOEXCEPT;
SORVEL_API void sorvel_last_sensor_config(const char **out) SORVEL_NOEXCEPT;

/* Present for interface completeness: each ignores any arguments, touches
 * nothing and returns 0. */
SORVEL_API int32_t sorvel_poll(void) SORVEL_NOEXCEPT;
SORVEL_API int32_t sorvel_run(void) SORVEL_NOEXCEPT;
SORVEL_API int32_t sorvel_reset(void) SORVEL_NOEXCEPT;
SORVEL_API int32_t sorvel_tracing_stderr(void) SORVEL_NOEXCEPT;
SORVEL_API int32_t sorvel_tracing_file(void) SORVEL_NOEXCEPT;
SORVEL_API int32_t sorvel_tracing_log(void) SORVEL_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* SORVEL_H */
