// A new file under a unique name made from a template: the system table's
// create_unique makes the name and the file together.
#include <string>

#include "platform/platform.h"

namespace zul::platform {

int create_unique(std::u16string_view name_template, std::u16string& name) {
  constexpr std::u16string_view kX = u"XXXXXX";
  if (name_template.size() < kX.size() || name_template.substr(name_template.size() - kX.size()) != kX)
    return -1;
  std::string path = to_utf8(name_template);
  std::u16string made(name_template);  // made before the file, so that nothing throws after it
  const int fd = io().create_unique(path.data());
  if (fd < 0) return -1;
  // The six letters are ASCII in both forms.
  for (size_t k = 0; k < kX.size(); ++k)
    made[made.size() - kX.size() + k] = char16_t(uint8_t(path[path.size() - kX.size() + k]));
  name.swap(made);
  return fd;
}

}  // namespace zul::platform
