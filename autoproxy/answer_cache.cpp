/*
 * Keeps proxy lists in order of age, with a hash index that leads from the combined key to the
 * list node. A look-up drops an entry that is too old, and a store replaces or evicts before it
 * appends. Both containers change together under one mutex, so each index iterator points at a
 * live node.
 */
#include "autoproxy/answer_cache.h"

namespace zul::autoproxy {

std::string AnswerCache::key_of(const std::string& script_url, const std::string& target_url) {
  // Neither URL holds a zero byte: they come as C strings.
  std::string key;
  key.reserve(script_url.size() + 1 + target_url.size());
  // The zero byte keeps pairs apart: without it "ab" with "c" and "a" with "bc" would share a key.
  key.append(script_url).push_back('\0');
  key.append(target_url);
  return key;
}

std::optional<std::string> AnswerCache::find(const std::string& script_url, const std::string& target_url,
                                             Clock::duration max_age) {
  std::string key = key_of(script_url, target_url);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  if (Clock::now() - it->second->stored >= max_age) {
    entries_.erase(it->second);
    index_.erase(it);
    return std::nullopt;
  }
  return it->second->list;
}

void AnswerCache::store(const std::string& script_url, const std::string& target_url,
                        const std::string& list) {
  // The script URL is checked first, so the subtraction on the right cannot wrap below zero.
  if (capacity_ == 0 || script_url.size() > kMaxEntryBytes ||
      target_url.size() + list.size() > kMaxEntryBytes - script_url.size())
    return;
  std::string key = key_of(script_url, target_url);
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto it = index_.find(key); it != index_.end()) {
    entries_.erase(it->second);
    index_.erase(it);
  }
  while (entries_.size() >= capacity_) {
    // The key is read from the node, so the index entry goes before the node does.
    index_.erase(entries_.front().key);
    entries_.pop_front();
  }
  entries_.push_back(Entry{key, list, Clock::now()});
  auto last = std::prev(entries_.end());
  try {
    index_.emplace(std::move(key), last);
  } catch (...) {
    entries_.pop_back();  // never an entry the index does not know
    throw;
  }
}

void AnswerCache::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  index_.clear();
  entries_.clear();
}

}  // namespace zul::autoproxy
