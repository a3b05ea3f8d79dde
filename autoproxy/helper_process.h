// Starting the script helper, talking to it under a deadline, and making
// sure it is gone afterwards.
#pragma once

#include <string>

#include "autoproxy/helper_protocol.h"

namespace zul::autoproxy {

struct HelperLimits {
  int deadline_ms;  // wall time from the start of the helper to its reply
  int memory_mb;    // address space of the helper
};

// The helper program: ZUL_PAC_HELPER when set, else zul-pac-helper beside
// this module, else in the install tree's libexec directory.  Empty when
// none is found or the one named cannot be run.
std::string helper_path();

// Runs one evaluation of REQUEST in a new helper at PATH.  0 with REPLY
// filled when the helper answered in time; ZULPROXY_ERROR_AUTO_PROXY_SERVICE_ERROR
// when it cannot be started; ZULPROXY_ERROR_SCRIPT_EXECUTION_ERROR when it
// overran the deadline, died, was killed or gave a malformed reply.  The
// helper is killed and reaped before this returns, whatever happened.
int run_helper(const std::string& path, const HelperRequest& request, const HelperLimits& limits,
               HelperReply& reply);

}  // namespace zul::autoproxy
