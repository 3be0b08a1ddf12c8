// Text already in the writer's form, recognised in one checking pass and
// copied: what the package's encoder hands over, and what hosts that sort
// their keys and leave out spaces write.
#pragma once

#include <cstddef>

#include "text_buffer.h"
#include "transcode.h"

namespace sorvel::json {

// Appends `data` when the writer would write the value it reads as with
// exactly these bytes, or with these bytes once the members of some objects
// (all keys distinct) are put in key order, which is done here. Otherwise
// false with `out` as it was: anything this pass is not sure of belongs to
// the full pass, which decides every result and message.
bool copy_writer_form(TextBuffer& out, TranscodeScratch& scratch, const char* data, std::size_t length);

}  // namespace sorvel::json
