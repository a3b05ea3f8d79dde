// Ordered key/value lists.  The list owns its two pointer arrays, never the
// texts they point to.
#include "params/param_list.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace zul::params {

namespace {

// Resizes one pointer array; the array is replaced only when realloc
// succeeds, so a failure leaves the old block in place.
bool resize(char**& array, int64_t slots) {
  void* grown = std::realloc(array, size_t(slots) * sizeof(char*));
  if (grown == nullptr) return false;
  array = static_cast<char**>(grown);
  return true;
}

int find(const ZUL_params& list, const char* key) {
  if (list.keys == nullptr) return -1;
  for (int32_t i = 0; i < list.count; ++i)
    if (list.keys[i] != nullptr && std::strcmp(list.keys[i], key) == 0) return i;
  return -1;
}

}  // namespace

bool reserve(ZUL_params& list, int64_t wanted) {
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  if (list.capacity == 0 && wanted < 5) wanted = 5;
  if (list.capacity >= wanted) return true;
  if (wanted > kMax) return false;
  int64_t grown = int64_t(list.capacity) * 3 / 2 + 1;
  if (grown < wanted) grown = wanted;
  if (grown > kMax) grown = kMax;
  if (!resize(list.keys, grown)) return false;
  if (!resize(list.values, grown)) return false;
  list.capacity = int32_t(grown);
  return true;
}

bool append(ZUL_params& list, char* key, char* value) {
  if (!reserve(list, int64_t(list.count) + 1)) return false;
  list.keys[list.count] = key;
  list.values[list.count] = value;
  ++list.count;
  return true;
}

}  // namespace zul::params

using namespace zul;

extern "C" {

ZUL_API int ZUL_init_params(ZUL_params* list) {
  if (list == nullptr) return ZUL_E_FAIL;
  *list = ZUL_params{};
  return ZUL_OK;
}

// Keys and values are stored as given: the list never writes through them,
// the pointer type only follows the record.
ZUL_API int ZUL_add_param(ZUL_params* list, const char* key, const char* value) {
  if (list == nullptr || key == nullptr || value == nullptr) return ZUL_E_FAIL;
  if (!params::append(*list, const_cast<char*>(key), const_cast<char*>(value)))
    return ZUL_E_FAIL;
  return ZUL_OK;
}

ZUL_API int ZUL_set_param(ZUL_params* list, const char* key, const char* value) {
  if (list == nullptr || key == nullptr || value == nullptr) return ZUL_E_FAIL;
  int at = params::find(*list, key);
  if (at < 0) return ZUL_add_param(list, key, value);
  list->values[at] = const_cast<char*>(value);
  return ZUL_OK;
}

ZUL_API char* ZUL_get_param(const ZUL_params* list, const char* key) {
  if (list == nullptr || key == nullptr || list->values == nullptr) return nullptr;
  int at = params::find(*list, key);
  return at < 0 ? nullptr : list->values[at];
}

ZUL_API int ZUL_del_param(ZUL_params* list, int index) {
  if (list == nullptr || index < 0 || index >= list->count) return ZUL_E_FAIL;
  size_t later = size_t(list->count - index - 1);
  std::memmove(list->keys + index, list->keys + index + 1, later * sizeof(char*));
  std::memmove(list->values + index, list->values + index + 1, later * sizeof(char*));
  --list->count;
  return ZUL_OK;
}

ZUL_API int ZUL_clear_params(ZUL_params* list) {
  if (list == nullptr) return ZUL_E_FAIL;
  std::free(list->keys);
  std::free(list->values);
  *list = ZUL_params{};
  return ZUL_OK;
}

ZUL_API int ZUL_breakup_data_item(char* item, char*** out_items) {
  if (item == nullptr || item[0] == '\0' || item[0] == '*') return 0;
  if (out_items == nullptr) return 0;
  size_t stars = 0;
  for (const char* p = item; *p != '\0'; ++p)
    if (*p == '*') ++stars;
  // The count is handed back as an int: a text with more items than that
  // is treated as one that cannot be split.
  if (stars >= size_t(std::numeric_limits<int>::max())) {
    *out_items = nullptr;
    return 0;
  }
  auto items = static_cast<char**>(std::malloc((stars + 1) * sizeof(char*)));
  *out_items = items;
  if (items == nullptr) return 0;
  size_t n = 0;
  items[n++] = item;
  for (char* p = item; *p != '\0'; ++p) {
    if (*p == '*') {
      *p = '\0';
      items[n++] = p + 1;
    }
  }
  return int(n);
}

}  // extern "C"
