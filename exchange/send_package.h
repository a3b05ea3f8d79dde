// Sending one package: the internal operations behind the exported send
// functions, shared with the round trip of the receiving side.
#pragma once

#include <zul.h>

#include <cstddef>
#include <cstdint>

namespace zul::exchange {

// What goes on the wire in front of the package.
enum class SendHead {
  request,   // POST /muvupdate (client side)
  response,  // HTTP/1.1 200 with Content-Length (server side)
};

// Writes LENGTH bytes completely with as many KT_write calls as it takes.
// LENGTH, or -1 when a call writes nothing or fails.
int64_t write_all(KT_conn* conn, const void* bytes, size_t length);

// Sends one whole package: HEAD, package header, the command object of
// TYPE packed afresh from PARAMS, then the COUNT slots of SLOTS.  0, or -1.
int send_package(KT_conn* conn, const ZUL_params* params, const char* type,
                 ZUL_object_storage* slots, int32_t count, SendHead head);

}  // namespace zul::exchange
