// Loading one package from a reader into a ZUL_package.
#pragma once

#include <zul.h>

namespace zul::exchange {

// What the stream holds in front of the package.
enum class LoadHead {
  none,
  response,  // an HTTP response head with a 2xx status (client side)
  request,   // an HTTP POST /muvupdate request head (server side)
};

// ZUL_load_package with the head to expect spelled out.
int load_package(ZUL_reader reader, KT_conn* conn, ZUL_package* package,
                 ZUL_progress_callback progress, LoadHead head);

}  // namespace zul::exchange
