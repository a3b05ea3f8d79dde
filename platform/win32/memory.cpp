// Memory hints: Windows gives large pages only to holders of a privilege
// that no update client has, so there is nothing to ask for.
#include "platform/platform.h"

namespace zul::platform {

void advise_large_block(void* /*block*/, size_t /*size*/) {}

}  // namespace zul::platform
