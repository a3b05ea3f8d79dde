// Unique file names from a template, shared by the implementations of
// create_unique.
#pragma once

#include <string>
#include <string_view>

namespace zul::platform {

// Replaces the last six characters of NAME_TEMPLATE ("XXXXXX") by letters
// of ALPHABET until io().open(name, FLAGS, 0600) creates a new file (FLAGS
// hold the exclusive-create bits); at most 100 tries.  The descriptor with
// NAME set, or -1 for a template without "XXXXXX" or any failure other than
// an existing name.
int create_from_template(std::u16string_view name_template, std::string_view alphabet, int flags,
                         std::u16string& name);

}  // namespace zul::platform
