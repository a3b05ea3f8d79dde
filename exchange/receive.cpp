// Receiving a request or a response: load the package, check its types,
// parse the command text back and hand the slots over to the record.
#include <cstdlib>
#include <cstring>

#include "boundary/c_boundary.h"
#include "container/object_types.h"
#include "exchange/package_loader.h"
#include "exchange/send_package.h"
#include "exchange/type_check.h"
#include "transport/connection.h"

namespace zul::exchange {
namespace {

// The parts of a request or a response that receiving fills.
struct Record {
  ZUL_params* params;
  ZUL_object_storage** objects;
  int32_t* object_count;
};

int receive(KT_conn* conn, Record record, const char* command_type, LoadHead head,
            ZUL_progress_callback progress) {
  // The working package lives for the call only; its small_object makes it
  // too large for a comfortable stack frame.
  auto* package = static_cast<ZUL_package*>(std::calloc(1, sizeof(ZUL_package)));
  if (package == nullptr) return ZUL_E_FAIL;

  int result = load_package(transport::conn_read, conn, package, progress, head);
  bool handed_over = false;
  if (result == 0 && check_object_types(package) != 0) result = ZUL_E_TYPES;
  const ZUL_object_storage* command = nullptr;
  if (result == 0) {
    for (int32_t i = 0; i < package->object_count; ++i)
      if (is_type(package->objects[i].header.type, command_type)) command = &package->objects[i];
    if (command == nullptr) result = ZUL_E_TYPES;
  }
  if (result == 0 && command->data != nullptr && command->data_len != 0) {
    const int32_t length = int32_t(command->data_len);
    if (ZUL_parse_params(record.params, reinterpret_cast<char*>(command->data), length) == 0) {
      const size_t count = size_t(package->object_count);
      auto* slots =
          static_cast<ZUL_object_storage*>(std::malloc(count * sizeof(ZUL_object_storage)));
      if (slots == nullptr) {
        result = ZUL_E_FAIL;
      } else {
        std::memcpy(slots, package->objects, count * sizeof(ZUL_object_storage));
        *record.objects = slots;
        *record.object_count = package->object_count;
        handed_over = true;
      }
    }
    // Entries that point into a command text about to be released must not
    // stay on the record.
    if (!handed_over) ZUL_clear_params(record.params);
  }
  // Slots not handed over give back their buffers; their object files stay.
  ZUL_clear_package(package, handed_over ? 0 : 1);
  std::free(package);
  return result;
}

}  // namespace
}  // namespace zul::exchange

using zul::kRequestCommandType;
using zul::kResponseCommandType;
using zul::exchange::LoadHead;
using zul::exchange::Record;

extern "C" {

ZUL_API int ZUL_recv_request(KT_conn* conn, ZUL_request* request, ZUL_progress_callback progress) {
  if (conn == nullptr || !KT_connected(conn) || request == nullptr) return ZUL_E_FAIL;
  ZUL_init_request(request);
  return zul::boundary::guarded(ZUL_E_FAIL, [&] {
    return zul::exchange::receive(conn,
                                  {&request->params, &request->objects, &request->object_count},
                                  kRequestCommandType, LoadHead::request, progress);
  });
}

ZUL_API int ZUL_recv_response(KT_conn* conn, ZUL_response* response,
                              ZUL_progress_callback progress) {
  if (conn == nullptr || !KT_connected(conn) || response == nullptr) return ZUL_E_FAIL;
  ZUL_init_response(response);
  return zul::boundary::guarded(ZUL_E_FAIL, [&] {
    return zul::exchange::receive(conn,
                                  {&response->params, &response->objects, &response->object_count},
                                  kResponseCommandType, LoadHead::response, progress);
  });
}

ZUL_API int ZUL_send_n_recv(KT_conn* conn, ZUL_request* request, ZUL_response* response) {
  if (conn == nullptr || request == nullptr || response == nullptr) return ZUL_E_FAIL;
  // Empty from the start, so that a failed send leaves nothing to mistake
  // for a response.
  ZUL_init_response(response);
  const int sent = zul::boundary::guarded(ZUL_E_FAIL, [&] {
    return zul::exchange::send_package(conn, &request->params, zul::kRequestCommandType,
                                       request->objects, request->object_count,
                                       zul::exchange::SendHead::request);
  });
  if (sent != 0) return ZUL_E_FAIL;
  return ZUL_recv_response(conn, response, nullptr);
}

}  // extern "C"
