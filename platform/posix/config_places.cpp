// Configuration files: the user's XDG directory, then the system's.
#include "platform/platform.h"

namespace zul::platform {

std::vector<std::string> config_places(const char* name) {
  std::vector<std::string> places;
  // A relative XDG_CONFIG_HOME is to be ignored, as for every XDG directory.
  const char* xdg = env("XDG_CONFIG_HOME");
  const char* home = env("HOME");
  if (xdg != nullptr && xdg[0] == '/')
    places.push_back(std::string(xdg) + "/zul/" + name);
  else if (home != nullptr && *home != 0)
    places.push_back(std::string(home) + "/.config/zul/" + name);
  places.push_back(std::string("/etc/zul/") + name);
  return places;
}

}  // namespace zul::platform
