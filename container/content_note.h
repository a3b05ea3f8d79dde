// The exact content length of a slot whose content block the library
// filled.  The block is payload_len bytes with zeros after the content, so
// the length cannot be read back from it (content may end in zero bytes);
// the library notes it in the slot when it fills data.
#pragma once

#include <zul.h>

#include <cstdint>

namespace zul {

// Notes LENGTH content bytes for SLOT's current data, data_len and header.
// Nothing is noted when the slot's file name leaves no room for it.
void note_content_length(ZUL_object_storage& slot, uint32_t length);

// The noted length, when SLOT still holds the block it was noted for.
bool noted_content_length(const ZUL_object_storage& slot, uint32_t* length);

}  // namespace zul
