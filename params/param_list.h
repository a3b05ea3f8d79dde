// Internal helpers of the parameter lists shared by the list functions and
// the command-text parser.
#pragma once

#include <zul.h>

#include <cstdint>

namespace zul::params {

// Makes room for WANTED entries, growing by half plus one.  On failure the
// capacity keeps its old value and whichever array was already resized stays
// as it is; the entries in use are never lost.
bool reserve(ZUL_params& list, int64_t wanted);

// Appends one entry after making room for it; false when the list cannot
// grow.
bool append(ZUL_params& list, char* key, char* value);

}  // namespace zul::params
