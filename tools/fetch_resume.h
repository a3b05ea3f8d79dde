// zul fetch --resume: completes the interrupted downloads in a directory
// by asking the service for the rest of each object.
#pragma once

#include <cstdint>
#include <string>

namespace zul::tool {

struct ResumeFetch {
  std::string host;
  uint16_t port = 80;
  std::string out = ".";          // where the pieces and partial-object files are
  std::string command = "Update";
  std::string protocol = "2.0";
  int timeout = 0;                // connect time-out in seconds
  bool no_proxy = false;
  bool unpack = false;            // keep the content of completed objects
  bool json = false;
};

// Gathers the pieces, looks each incomplete object up, requests the rest,
// appends it and checks the completed object.  The exit code.
int run_fetch_resume(const ResumeFetch& r);

}  // namespace zul::tool
