/*
 * Builds the set of objects that can be served from one directory and keeps it in step with the
 * files. The constructor reads the manifest, then takes in each file: object files are checked and
 * used as they are, plain files named in the manifest are packed first. Small objects are held in
 * memory, larger ones through an open descriptor. Readers get an immutable snapshot from
 * current(), which at most about once a second has the files checked again; changes are published
 * as a new snapshot, so holders of the old one are not disturbed.
 */
#include "catalogue.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string_view>

#include "common.h"
#include "object_file.h"
#include "platform/platform.h"

namespace zul::service {

namespace {

constexpr char kManifest[] = "manifest.json";
constexpr uint64_t kMaxPlainFile = uint64_t(INT32_MAX) - 256;

// ZULC and ZULR are known types but are refused, both in the manifest and in an object file's
// header.
bool servable_type(const std::string& type) {
  return tool::is_known_type(type) && type != "ZULC" && type != "ZULR";
}

}  // namespace

std::string escaped_name(const std::string& name) { return tool::printable(name, 1024); }

std::string escaped_path(const std::string& path) {
  // Each part escaped on its own, so that the system's separator shows as
  // itself (a backslash on Windows).
  std::string out;
  for (size_t at = 0;;) {
    const size_t sep = path.find(platform::kPathSeparator, at);
    out += tool::printable(std::string_view(path).substr(at, sep == std::string::npos ? std::string::npos : sep - at), 1024);
    if (sep == std::string::npos) return out;
    out += platform::kPathSeparator;
    at = sep + 1;
  }
}

std::string Catalogue::shown_path(const std::string& name) const {
  return escaped_path(root_) + platform::kPathSeparator + escaped_name(name);
}

// Takes over FD. A non-empty DELETE_AFTER names a file to delete once the descriptor is closed.
HeldFile::HeldFile(int fd, std::string delete_after) : fd_(fd), path_(platform::reopen_name(fd)), delete_after_(std::move(delete_after)) {}

HeldFile::~HeldFile() {
  // Closed before the deletion, since Windows can refuse to delete a file that is still open.
  if (fd_ >= 0) platform::close_fd(fd_);
  if (!delete_after_.empty()) platform::delete_file(platform::to_utf16(delete_after_).c_str());
}

bool CatalogueSnapshot::all_in_memory() const {
  for (const auto& e : entries)
    if (!e.bytes) return false;
  return true;
}

std::string plain_files_skipped_line(size_t count) {
  return std::to_string(count) + (count == 1 ? " plain file" : " plain files") + " skipped: not in " + kManifest;
}

Catalogue::Catalogue(const std::string& root, uint64_t memory_object_bytes, Warn warn, std::string pack_dir,
                     PackingHook hook)
    : root_(root),
      dir_(root),
      memory_object_bytes_(memory_object_bytes),
      warn_(std::move(warn)),
      pack_dir_(std::move(pack_dir)),
      hook_(std::move(hook)) {
  // Must come before the loop: take_in looks up the types of plain files in manifest_. A malformed
  // manifest throws and so ends the construction.
  read_manifest();
  auto snap = std::make_shared<CatalogueSnapshot>();
  std::set<std::string> seen;
  for (const std::string& name : dir_.names()) {
    if (name.empty() || name[0] == '.' || name == kManifest) continue;
    // Noted before take_in, so that a manifest name whose file is refused is not reported as
    // missing too.
    seen.insert(name);
    if (auto e = take_in(name, true)) snap->entries.push_back(std::move(*e));
  }
  if (plain_skipped_ > 0) warn_(plain_files_skipped_line(plain_skipped_));
  for (const auto& [name, type] : manifest_)
    if (!seen.count(name))
      warn_(shown_path(kManifest) + ": '" + escaped_name(name) + "' is not a file in " + escaped_path(root_));
  snapshot_ = std::move(snap);
  checked_ = std::chrono::steady_clock::now();
}

void Catalogue::read_manifest() {
  bool regular = false;
  // The manifest is optional; without it manifest_ stays empty and plain files are skipped.
  if (!dir_.stamp(kManifest, &regular)) return;
  const std::string where = shown_path(kManifest);
  int fd = dir_.open_file(kManifest);
  if (fd < 0) throw std::runtime_error(where + ": " + (errno == ELOOP ? "a symbolic link, refused" : std::strerror(errno)));
  auto bytes = read_descriptor(fd, 16u << 20);
  platform::close_fd(fd);
  if (!bytes) throw std::runtime_error(where + ": cannot be read");
  // The last argument turns parse exceptions off; bad input gives a discarded value, tested next.
  nlohmann::json j = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (j.is_discarded() || !j.is_object())
    throw std::runtime_error(where + ": not a JSON object of \"file name\": \"TYPE\" entries");
  for (const auto& [name, type] : j.items()) {
    if (!type.is_string())
      throw std::runtime_error(where + ": the type of '" + escaped_name(name) + "' is not a text");
    std::string t = type.get<std::string>();
    if (!servable_type(t))
      throw std::runtime_error(where + ": '" + escaped_name(t) + "' (for '" + escaped_name(name) +
                               "') is not an object type that can be served");
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
      throw std::runtime_error(where + ": '" + escaped_name(name) + "' is not a plain file name in the root directory");
    manifest_[name] = t;
  }
}

// Validates NAME and makes its entry; nothing (with a log line where an
// operator would want one) when it cannot be served.
std::optional<CatalogueEntry> Catalogue::take_in(const std::string& name, bool at_start) {
  const std::string shown = shown_path(name);
  const char* when = at_start ? "skipped" : "dropped from the catalogue";
  int fd = dir_.open_file(name);
  if (fd < 0) {
    // Directories and other non-files are simply not objects; a link is
    // worth saying, since an operator may have meant it to be served.
    if (errno == ELOOP) warn_(shown + ": a symbolic link, refused; " + when);
    else if (errno != EINVAL) warn_(shown + ": " + std::strerror(errno) + "; " + when);
    else if (!at_start) warn_(shown + ": no longer a regular file; " + when);
    return std::nullopt;
  }
  // From here on the descriptor is closed by its holder on each return, unless the entry keeps the
  // holder.
  auto file = std::make_shared<HeldFile>(fd);
  CatalogueEntry e;
  e.name = name;
  // Taken from the open descriptor rather than the name, so it describes the very file that is
  // read below, even if the name is replaced meanwhile. revalidate compares against it.
  e.stamp = stamp_of(fd);

  uint8_t raw[ZUL_OBJ_HEADER_SIZE];
  bool object = false;
  // A file too short for a header, or whose header does not verify, is treated as a plain file.
  if (e.stamp.size >= sizeof raw && platform::read_at(fd, raw, sizeof raw, 0) == ssize_t(sizeof raw)) {
    ZUL_obj_header header = tool::decode_object_header(raw);
    if (ZUL_verify_object_hdr(&header) == 0) {
      object = true;
      std::string type(header.type, 4);
      // The size must match exactly: a payload of 1000 bytes needs a file of 1128.
      if (e.stamp.size != 128ull + header.payload_len) {
        warn_(shown + ": object file of " + std::to_string(e.stamp.size) + " bytes, its header asks for " +
              std::to_string(128ull + header.payload_len) + "; " + when);
        return std::nullopt;
      }
      if (!servable_type(type)) {
        warn_(shown + ": object type '" + tool::printable(type) + "' cannot be served; " + when);
        return std::nullopt;
      }
      e.type = type;
      e.payload_len = header.payload_len;
    }
  }
  if (object) {
    if (e.object_size() <= memory_object_bytes_) {
      auto bytes = read_descriptor(fd, e.object_size());
      if (!bytes || bytes->size() != e.object_size()) {
        warn_(shown + ": changed while it was read; " + when);
        return std::nullopt;
      }
      e.bytes = std::make_shared<const std::vector<uint8_t>>(std::move(*bytes));
    } else {
      e.file = std::move(file);
    }
    return e;
  }

  auto m = manifest_.find(name);
  if (m == manifest_.end()) {
    // Only counted here, so that the constructor can report all of them in one line.
    if (at_start) ++plain_skipped_;
    return std::nullopt;
  }
  if (e.stamp.size > kMaxPlainFile) {
    warn_(shown + ": too large for one object; " + when);
    return std::nullopt;
  }
  // Position and total are given at the start only and are 0 when a changed file is packed again.
  // The total counts manifest entries, some of which may need no packing.
  PackingStep step{name, m->second, e.stamp.size, at_start ? ++packed_at_start_ : 0, at_start ? manifest_.size() : 0};
  if (hook_.step) hook_.step(step);
  // When packing fails, the hook gets no second call with done set.
  if (!pack_plain(fd, m->second, e, shown, when, at_start ? hook_.progress : nullptr)) return std::nullopt;
  step.done = true;
  if (hook_.step) hook_.step(step);
  return e;
}

// Packs the plain file open on FD into an object file of PACK_DIR that has
// no name (it is unlinked at once and lives on through its descriptor), so
// that only small objects are held in memory.
bool Catalogue::pack_plain(int fd, const std::string& type, CatalogueEntry& e, const std::string& shown,
                           const char* when, ZUL_progress_callback progress) {
  std::u16string made;
  const int out = platform::create_unique(platform::to_utf16(pack_dir_ + platform::kPathSeparator + "packed_XXXXXX"), made);
  if (out < 0) {
    warn_(shown + ": no object file can be made in " + escaped_path(pack_dir_) + ": " + std::strerror(errno) + "; " +
          when);
    return false;
  }
  const std::string name = platform::to_utf8(made);
  // Where the file could not be deleted while open, its name goes to the holder, which deletes it
  // at the end. Later failures just return and leave the clean-up to it.
  auto file = std::make_shared<HeldFile>(out, platform::delete_while_open(name) ? "" : name);
  ZUL_obj_header header;
  const std::string version = tool::object_version_text();
  // Rewound so that packing starts at the first byte, wherever the offset was left.
  if (platform::seek(fd, 0, SEEK_SET) != 0 ||
      ZUL_pack_obj_ff(fd, out, type.c_str(), ZUL_get_object_desc(type.c_str()), version.c_str(), &header, nullptr,
                      progress) != 0) {
    warn_(shown + ": packing failed; " + when);
    return false;
  }
  e.type = type;
  e.packed_here = true;
  e.payload_len = header.payload_len;
  // Compares what was really written with the size that follows from the new header.
  if (stamp_of(out).size != e.object_size()) {
    warn_(shown + ": packing failed; " + when);
    return false;
  }
  // When the bytes are copied to memory, the holder goes out of scope on return and the packed
  // file goes with it.
  if (e.object_size() <= memory_object_bytes_) {
    auto bytes = read_descriptor(out, e.object_size());
    if (!bytes) {
      warn_(shown + ": the packed object cannot be read back; " + when);
      return false;
    }
    e.bytes = std::make_shared<const std::vector<uint8_t>>(std::move(*bytes));
  } else {
    e.file = std::move(file);
  }
  return true;
}

// Only names in the old snapshot are checked, so files added later are not picked up, and a
// dropped name does not come back.
void Catalogue::revalidate() {
  std::shared_ptr<const CatalogueSnapshot> old;
  {
    std::lock_guard lock(mutex_);
    // Only the pointer is copied under the lock; the file checks and any packing run without it,
    // so readers are not held up.
    old = snapshot_;
  }
  std::vector<CatalogueEntry> fresh;
  bool changed = false;
  for (const CatalogueEntry& e : old->entries) {
    bool regular = false;
    auto now = dir_.stamp(e.name, &regular);
    if (now && regular && *now == e.stamp) {
      // The copy shares the bytes or descriptor of the old entry, so an unchanged plain file is
      // not packed again.
      fresh.push_back(e);
      continue;
    }
    changed = true;
    if (!now) {
      warn_(shown_path(e.name) + ": gone; dropped from the catalogue");
      continue;
    }
    if (auto again = take_in(e.name, false)) fresh.push_back(std::move(*again));
  }
  std::lock_guard lock(mutex_);
  checked_ = std::chrono::steady_clock::now();
  // If another check has published a snapshot meanwhile, this result rests on outdated entries and
  // is discarded.
  if (!changed || snapshot_ != old) return;
  auto snap = std::make_shared<CatalogueSnapshot>();
  snap->entries = std::move(fresh);
  snap->generation = old->generation + 1;
  snapshot_ = std::move(snap);
}

std::shared_ptr<const CatalogueSnapshot> Catalogue::current() {
  {
    std::unique_lock lock(mutex_, std::try_to_lock);
    // Whoever holds the lock is looking already; the others take the
    // snapshot as it is.
    if (!lock.owns_lock() || std::chrono::steady_clock::now() - checked_ < std::chrono::seconds(1)) {
      if (lock.owns_lock()) return snapshot_;
      std::lock_guard wait(mutex_);
      return snapshot_;
    }
    // Set before the lock is released, so that callers arriving during the check take the present
    // snapshot and do not start a second one.
    checked_ = std::chrono::steady_clock::now();
  }
  // Called without the lock, because revalidate takes it itself and would otherwise deadlock.
  revalidate();
  std::lock_guard lock(mutex_);
  return snapshot_;
}

}  // namespace zul::service
