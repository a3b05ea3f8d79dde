// Configuration files: the user's application data (roaming with the
// profile), then the installation beside the program, which only those
// who may change the program may change.
#include "platform/win32/win32.h"

namespace zul::platform {

namespace {

// "C:\..." or "\\server\...": a relative APPDATA would depend on the
// working directory, and is ignored.
bool absolute(const char* path) {
  const bool drive = ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                     path[1] == ':' && (path[2] == '\\' || path[2] == '/');
  const bool share = path[0] == '\\' && path[1] == '\\';
  return drive || share;
}

}  // namespace

std::vector<std::string> config_places(const char* name) {
  std::vector<std::string> places;
  const char* appdata = env("APPDATA");
  if (appdata != nullptr && absolute(appdata))
    places.push_back(std::string(appdata) + "\\zul\\" + name);
  const std::string program = program_directory();
  if (!program.empty()) places.push_back(program + "\\" + name);
  return places;
}

}  // namespace zul::platform
