// Recent proxy lists, per script URL and target URL, so that a run of
// connections to one host costs one fetch and one helper.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace zul::autoproxy {

class AnswerCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxEntryBytes = 8 * 1024;

  explicit AnswerCache(size_t capacity) : capacity_(capacity) {}

  // The list kept for the pair when it is younger than MAX_AGE.
  std::optional<std::string> find(const std::string& script_url, const std::string& target_url,
                                  Clock::duration max_age);
  // Keeps LIST for the pair; the oldest entry makes room when full.  A pair
  // and list above kMaxEntryBytes together are not kept, so the cache
  // holds at most capacity * kMaxEntryBytes bytes of text.
  void store(const std::string& script_url, const std::string& target_url, const std::string& list);
  void clear();

 private:
  struct Entry {
    std::string key;
    std::string list;
    Clock::time_point stored;
  };
  static std::string key_of(const std::string& script_url, const std::string& target_url);

  const size_t capacity_;
  std::mutex mutex_;  // held only for the look-up or the insertion itself
  std::list<Entry> entries_;  // oldest first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace zul::autoproxy
