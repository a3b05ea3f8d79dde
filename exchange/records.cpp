// Set-up and clean-up of the records that carry requests, responses,
// received packages and object slots.
#include <zul.h>

#include <cstdlib>
#include <cstring>

namespace zul {

namespace {

struct Default {
  const char* key;
  const char* value;
};

// Entries 3 to 7 of the defaults; the first two come from the caller.
constexpr Default kRequestDefaults[] = {
    {"Firmware", "WRB100-WR-1.00-034"},
    {"SerialNumber", "WRB1001234567890"},
    {"Persistent", "false"},
    {"AcceptDelta", "1"},
    {"Uid", "857285996F"},
};

constexpr Default kResponseDefaults[] = {
    {"Firmware", "02050000"},
    {"SerialNumber", "HTQ0011234567890"},
    {"Persistent", "false"},
    {"AcceptDelta", "1"},
    {"Uid", "857285996F"},
};

// Each default is appended on its own: one that does not fit is left out
// and the rest are still tried.
template <size_t N>
void add_defaults(ZUL_params& list, const Default (&first)[2], const Default (&rest)[N]) {
  for (const auto& entry : first) ZUL_add_param(&list, entry.key, entry.value);
  for (const auto& entry : rest) ZUL_add_param(&list, entry.key, entry.value);
}

// Clears the slots of an array that belongs to a record and releases the
// array; a record without a positive count has no array to release.
void release_slots(ZUL_object_storage*& objects, int32_t& count, bool clear_slots) {
  if (objects == nullptr || count <= 0) return;
  if (clear_slots)
    for (int32_t i = 0; i < count; ++i) ZUL_clear_object_storage(&objects[i]);
  std::free(objects);
  objects = nullptr;
  count = 0;
}

}  // namespace

}  // namespace zul

using namespace zul;

extern "C" {

ZUL_API int ZUL_init_object_storage(ZUL_object_storage* slot) {
  if (slot == nullptr) return ZUL_E_FAIL;
  std::memset(slot, 0, sizeof *slot);
  return ZUL_OK;
}

ZUL_API int ZUL_clear_object_storage(ZUL_object_storage* slot) {
  if (slot == nullptr) return ZUL_E_FAIL;
  // First, so the callback may take data or packed for itself.
  if (slot->on_clear != nullptr) slot->on_clear(slot);
  if (slot->data != nullptr && slot->data_len != 0) {
    std::free(slot->data);
    slot->data = nullptr;
    slot->data_len = 0;
  }
  if (slot->packed != nullptr && slot->packed_len != 0) {
    std::free(slot->packed);
    slot->packed = nullptr;
    slot->packed_len = 0;
  }
  // A slot that holds no name is not written to: the slot array made for
  // a large announced count then stays untouched where no object came.
  if (slot->file_name[0] != 0) slot->file_name[0] = 0;
  return ZUL_OK;
}

ZUL_API int ZUL_init_package(ZUL_package* package) {
  if (package == nullptr) return ZUL_E_FAIL;
  std::memset(&package->header, 0, sizeof package->header);
  package->object_count = 0;
  package->state = 0;
  package->remaining = 0;
  package->objects = nullptr;
  package->on_package_header = nullptr;
  package->on_object_header = nullptr;
  return ZUL_OK;
}

ZUL_API int ZUL_clear_package(ZUL_package* package, int clear_slots) {
  if (package == nullptr) return ZUL_E_FAIL;
  release_slots(package->objects, package->object_count, clear_slots != 0);
  return ZUL_OK;
}

ZUL_API void ZUL_init_request(ZUL_request* request) {
  if (request == nullptr) return;
  std::memset(request, 0, sizeof *request);
}

ZUL_API void ZUL_init_request_for_sending(ZUL_request* request, const char* command,
                                          const char* protocol) {
  if (request == nullptr) return;
  ZUL_init_request(request);
  add_defaults(request->params, {{"Protocol", protocol}, {"Command", command}},
               kRequestDefaults);
}

ZUL_API void ZUL_clear_request(ZUL_request* request) {
  if (request == nullptr) return;
  release_slots(request->objects, request->object_count, true);
  ZUL_clear_params(&request->params);
}

ZUL_API void ZUL_init_response(ZUL_response* response) {
  if (response == nullptr) return;
  std::memset(response, 0, sizeof *response);
}

ZUL_API void ZUL_init_response_for_sending(ZUL_response* response, const char* response_text) {
  if (response == nullptr) return;
  ZUL_init_response(response);
  add_defaults(response->params, {{"Protocol", "2.0"}, {"Response", response_text}},
               kResponseDefaults);
}

ZUL_API void ZUL_clear_response(ZUL_response* response) {
  if (response == nullptr) return;
  release_slots(response->objects, response->object_count, true);
  if (response->owned_buffer != nullptr) {
    std::free(response->owned_buffer);
    response->owned_buffer = nullptr;
  }
  ZUL_clear_params(&response->params);
}

}  // extern "C"
