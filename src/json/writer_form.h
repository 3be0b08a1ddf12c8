// Text already in the writer's form, recognised in one checking pass and
// copied: what the package's encoder hands over, and what hosts that sort
// their keys and leave out spaces write.
#pragma once

#include <cstddef>

#include "text_buffer.h"
#include "transcode.h"

namespace sorvel::json {

// Appends the text the writer gives for the value `data` reads as, copying
// the input wherever it is already that text: a check and a copy for text
// in the writer's form. What differs is mended on the way (spaces dropped,
// a string's escapes or a number's layout rewritten by the writer's rules,
// an object's members put in key order). False, with `out`'s size as it was,
// for anything this pass is not sure of (any fault, a key with an escape,
// the nesting limit): the full pass then decides every result and message.
bool copy_writer_form(TextBuffer& out, TranscodeScratch& scratch, const char* data, std::size_t length);

}  // namespace sorvel::json
