// Turning the answer of FindProxyForURL into the module's proxy list.
#pragma once

#include <string>
#include <string_view>

namespace zul::autoproxy {

// "PROXY a:1; PROXY b:2; DIRECT" gives "a:1;b:2": the addresses of the
// PROXY entries in order (keyword in any letter case), up to the first
// DIRECT; other kinds of entry, empty entries and addresses holding a
// control character are skipped.  "" means direct.
std::string proxy_list_from_answer(std::string_view answer);

}  // namespace zul::autoproxy
