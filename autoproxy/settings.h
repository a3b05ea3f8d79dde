// The settings of script evaluation, from the environment, read afresh on
// every discovery so that a long-running program can be adjusted between
// connections.
#pragma once

namespace zul::autoproxy {

// Defaults, and the ranges outside of which a value is ignored.
constexpr int kDefaultDeadlineMs = 5000;     // ZUL_PAC_DEADLINE_MS, 1..600000
constexpr int kDefaultMemoryMb = 256;        // ZUL_PAC_MEMORY_MB, 64..65536
constexpr int kDefaultCacheSeconds = 60;     // ZUL_PAC_CACHE_SECONDS, 0 (off)..3600
constexpr int kCacheEntries = 256;

struct Settings {
  int deadline_ms = kDefaultDeadlineMs;
  int memory_mb = kDefaultMemoryMb;
  int cache_seconds = kDefaultCacheSeconds;
};

Settings settings_from_environment();

}  // namespace zul::autoproxy
