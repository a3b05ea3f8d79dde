// Gathering broken-off object files into partial-object files.
#include <string>
#include <vector>

#include "boundary/c_boundary.h"
#include "partial/object_file.h"
#include "partial/partial_name.h"
#include "zul.h"

namespace zul::partial {

namespace {

enum class Step { next, short_header, appended };

// One match, opened where the search found it.  RESULT receives the
// append's result when an append was made (or refused).
Step gather_one(const std::u16string& path, int& result) {
  platform::Fd file(platform::open_read(path.c_str()));
  if (!file.valid()) return Step::next;
  HeaderBytes header;
  if (!read_header(file.get(), header)) return Step::short_header;
  if (!header_passes(header)) return Step::next;
  const int64_t size = platform::size_of(file.get());
  const uint64_t whole =
      uint64_t(field(header, obj::kPayloadLen)) + uint64_t(field(header, obj::kHeaderLen));
  // Complete object files are the caller's to unpack.
  if (size >= 0 && uint64_t(size) >= whole) return Step::next;
  if (!is_resumable_type(header)) return Step::next;

  // An identity that could lead out of the current directory (or into an
  // odd name) is refused; such a piece is dropped like one whose append
  // failed.
  std::optional<std::u16string> name = partial_object_name(header);
  if (name) {
    int complete = 0;
    result = ZUL_append_objdata_ff(platform::units_as<zul_char16>(path.c_str()),
                                   platform::units_as<zul_char16>(name->c_str()), 0, &complete);
  } else {
    result = ZUL_E_FAIL;
  }
  file.reset();
  // Its bytes are now in the partial-object file, or the piece is dropped.
  platform::delete_file(path.c_str());
  return Step::appended;
}

int gather(const char16_t* dir, const char16_t* pattern) {
  std::u16string search;
  if (dir != nullptr) search = dir;
  search += pattern;
  if (search.size() > kMaxPathUnits) return ZUL_E_FAIL;
  // Matches are opened in the directory that was searched.
  const size_t slash = platform::last_separator(search);
  const std::u16string where = slash == std::u16string::npos ? u"" : search.substr(0, slash + 1);

  int result = ZUL_OK;
  for (const std::u16string& match : platform::find_files(search)) {
    if (gather_one(where + match, result) == Step::short_header) return ZUL_E_FAIL;
  }
  return result;
}

}  // namespace

}  // namespace zul::partial

extern "C" ZUL_API int ZUL_chk_partial_obj_files(const zul_char16* dir, const zul_char16* pattern) {
  if (pattern == nullptr) return ZUL_E_FAIL;
  using zul::platform::u16;
  return zul::boundary::guarded(ZUL_E_FAIL,
                                [&] { return zul::partial::gather(u16(dir), u16(pattern)); });
}
