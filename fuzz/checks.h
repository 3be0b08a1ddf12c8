// Properties that every input of the JSON reader and writer must keep. The
// libFuzzer targets and the corpus replay share them; a breach prints what
// went wrong and aborts, which both drivers report as a failure.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sorvel::fuzz {

// Any bytes through parse_json_bytes: an accepted document survives
// write-then-read; a refused one has a position inside the input.
void check_read_bytes(const uint8_t* data, std::size_t size);

// Valid UTF-8 through parse_json_text: the same outcome as parse_json_bytes
// (value or exact message), and the same round trip.
void check_read_text(const uint8_t* data, std::size_t size);

// The bytes steer a generator of values that the reader rarely produces
// (arbitrary doubles, control bytes, invalid UTF-8, deep nesting); their
// written text must read back as the same value, or fail for the one reason
// that applies.
void check_write_read(const uint8_t* data, std::size_t size);

// Any bytes through the event path's one-pass transcoder: the same verdict
// and message as parse_json_bytes, and on success exactly the text the writer
// gives for the value read; on failure the output buffer is left as it was.
void check_transcode(const uint8_t* data, std::size_t size);

// A document written in the writer's form, then with one byte changed, both
// through check_transcode: text at the edge of what the writer's-form pass
// accepts. The input's last three bytes pick the byte and its new value.
void check_canonical_changed(const uint8_t* data, std::size_t size);

}  // namespace sorvel::fuzz
