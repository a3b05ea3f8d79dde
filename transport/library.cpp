// libzul.so is assembled from the subsystem libraries; this file gives the
// shared library a translation unit of its own, which holds what belongs to
// the library as a whole: its version.
#include <zul.h>

#define ZUL_TEXT_OF(x) #x
#define ZUL_TEXT(x) ZUL_TEXT_OF(x)

extern "C" ZUL_API const char* ZUL_version(void) {
  return ZUL_TEXT(ZUL_VERSION_MAJOR) "." ZUL_TEXT(ZUL_VERSION_MINOR) "." ZUL_TEXT(ZUL_VERSION_PATCH);
}
