// Requests as the library's client sends them, for tests that talk to a
// `zul serve` process over their own sockets.
#pragma once

#include <zul.h>

#include <string>
#include <utility>
#include <vector>

#include "package_bytes.h"

namespace zul::test {

// Names the file PATH as REQUEST's one attached object.
void attach_file(ZUL_request& request, const std::string& path);
// The bytes of a request with COMMAND (and the object file ATTACHMENT,
// unless empty, and the request parameters PARAMS), HTTP head included,
// caught on a socket pair.
Bytes request_bytes(const std::string& command, const std::string& attachment,
                    const std::vector<std::pair<std::string, std::string>>& params = {});
// REQUEST with FIELD ("Name: value\r\n") added at the end of its head.
Bytes with_field(const Bytes& request, const std::string& field);

}  // namespace zul::test
