// zul extract PACKAGE DIR: the objects of a saved package (a response that
// curl fetched, a request written by fetch --save-request) as object files,
// and with --unpack their contents, so that they can be checked.

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "common.h"
#include "object_file.h"

using nlohmann::ordered_json;

namespace zul::tool {

namespace {

// CLI11 writes into these fields while it parses, and run_extract reads them later, so the object
// has to outlive add_extract.
struct ExtractOptions {
  std::string package;
  std::string dir;
  bool unpack = false;
  bool json = false;
};

// "03_DFSA": the index and the type, with bytes a file name should not
// hold written as '_'.
std::string object_stem(uint64_t index, const ZUL_obj_header& h) {
  // A 64-bit index has at most 20 digits, so with the underscore and the terminator it fits in 24
  // bytes. Index 3 gives "03_" and index 100 gives "100_", since the width is a minimum.
  char number[24];
  std::snprintf(number, sizeof number, "%02llu_", (unsigned long long)index);
  std::string stem = number;
  // Letters and digits are tested by ASCII range, so the result does not depend on the locale, and
  // a type byte such as '/' cannot add a directory to the path: "AB/C" becomes "AB_C".
  for (char c : field_text(h.type, 4))
    stem += (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ? c : '_';
  return stem;
}

// Reads exactly N bytes; throws Failure naming SHOWN when the file ends first.
void read_exactly(int fd, uint8_t* bytes, size_t n, const std::string& shown, const std::string& what) {
  // A negative count is a read error explained by errno; a count below n means that the input
  // ended. The two are told apart so that a cut package is reported with its byte counts.
  ssize_t got = platform::read_full(fd, bytes, n);
  if (got < 0) throw Failure(shown + ": " + errno_text(errno));
  if (size_t(got) != n)
    throw Failure(shown + ": truncated in " + what + " (" + std::to_string(got) + " of " + std::to_string(n) +
                  " bytes)");
}

// Walks the package front to back through one descriptor: package header, then each object header
// followed by its payload. Nothing seeks after the start, so each payload has to be consumed to
// its last byte or the next header would be read from the wrong place.
int run_extract(const ExtractOptions& o) {
  InputFile in(o.package);
  // The offset lies past an HTTP head when there is one. Opening and seeking use in.path() because
  // the package may come from standard input, while messages use in.name().
  std::optional<uint64_t> start = package_start(in.path());
  if (!start) throw Failure(in.name() + ": not a package (no \"RZMQ\" package header, after an HTTP head or not)");
  platform::Fd fd(open_for_reading(in.path()));
  if (!fd.valid() || platform::seek(fd.get(), off_t(*start), SEEK_SET) != off_t(*start))
    throw Failure(in.name() + ": " + errno_text(errno));
  uint8_t bytes[ZUL_PACKAGE_HEADER_SIZE];
  read_exactly(fd.get(), bytes, sizeof bytes, in.name(), "the package header");
  ZUL_package_header ph = decode_package_header(bytes);
  // object_count drives the loop below, so the checksum is tested before it is used. The output
  // directory is made after this test, so a file with a bad package header creates none.
  if (ZUL_verify_package_hdr(&ph) != 0) throw Failure(in.name() + ": package header checksum does not hold");
  ensure_directory(o.dir);

  ordered_json objects = ordered_json::array();
  // Payloads pass through this one buffer, so memory use stays at 64 KiB however large payload_len
  // is.
  std::vector<uint8_t> buffer(65536);
  for (uint64_t i = 0; i < ph.object_count; ++i) {
    uint8_t header[ZUL_OBJ_HEADER_SIZE];
    const std::string which = "object " + std::to_string(i);
    // The raw bytes are kept beside the decoded header, because they are what goes unchanged to
    // the front of the object file.
    read_exactly(fd.get(), header, sizeof header, in.name(), "the header of " + which);
    ZUL_obj_header h = decode_object_header(header);
    // The length of a header whose checksum fails cannot be trusted.
    if (ZUL_verify_object_hdr(&h) != 0) throw Failure(in.name() + ": " + which + ": header checksum does not hold");
    // The index in the stem keeps two objects of the same type from writing to the same file.
    const std::string stem = platform::join_path(o.dir, object_stem(i, h));
    const std::string object_file = stem + ".obj";
    {
      // commit is reached after the header and the whole payload are written; a throw on the way
      // skips it. The inner scope ends the life of out before unpack_object_file opens the file by
      // name.
      PendingFile out(object_file);
      if (!platform::write_full(out.fd(), header, sizeof header)) throw Failure(object_file + ": " + errno_text(errno));
      // A payload of 150000 bytes goes in steps of 65536, 65536 and 18928. A payload of 0 skips
      // the loop and leaves a file of just the header.
      for (uint64_t left = h.payload_len; left > 0;) {
        size_t n = size_t(std::min<uint64_t>(left, buffer.size()));
        read_exactly(fd.get(), buffer.data(), n, in.name(), "the payload of " + which);
        if (!platform::write_full(out.fd(), buffer.data(), n)) throw Failure(object_file + ": " + errno_text(errno));
        left -= n;
      }
      out.commit();
    }
    // The type is a field of four bytes with its length passed explicitly; copying it into a
    // std::string supplies the terminator that the C function needs.
    ordered_json j = {{"index", i},
                      {"type", field_text(h.type, 4)},
                      {"description", ZUL_get_object_desc(std::string(h.type, 4).c_str())},
                      {"payload_len", h.payload_len},
                      {"file", object_file}};
    if (o.unpack) {
      j["unpacked"] = stem + ".bin";
      j["content_len"] = unpack_object_file(object_file, stem + ".bin", nullptr);
    }
    objects.push_back(j);
  }
  // The listing is printed after the loop, so a run that throws at a later object prints none,
  // though earlier object files remain.
  if (o.json) {
    std::printf("%s\n", ordered_json({{"package", o.package}, {"objects", objects}}).dump(2).c_str());
  } else {
    std::printf("%s: package of %u object%s\n", in.name().c_str(), ph.object_count, ph.object_count == 1 ? "" : "s");
    for (const auto& j : objects) {
      std::printf("  %2llu  %-4s  %-26s %10u  %s", (unsigned long long)j["index"].get<uint64_t>(),
                  printable(j["type"].get<std::string>()).c_str(), j["description"].get<std::string>().c_str(),
                  j["payload_len"].get<uint32_t>(), j["file"].get<std::string>().c_str());
      if (j.contains("unpacked"))
        std::printf(" -> %s (%llu content bytes)", j["unpacked"].get<std::string>().c_str(),
                    (unsigned long long)j["content_len"].get<uint64_t>());
      std::printf("\n");
    }
  }
  return kExitOk;
}

}  // namespace

void add_extract(CLI::App& app, Runner& run) {
  auto o = std::make_shared<ExtractOptions>();
  auto* sub = app.add_subcommand("extract", "Write the objects of a saved package as object files");
  sub->footer(
      "PACKAGE is a package as it travels, with or without the HTTP head in front (curl -o, curl -i -o, zul fetch "
      "--save-request). Every object, the command object included, becomes DIR/NN_TYPE.obj; with --unpack its "
      "checked content goes to DIR/NN_TYPE.bin. Exits 1 at the first header that does not hold or at a cut, "
      "after writing the objects before it.");
  sub->add_option("PACKAGE", o->package, "Package file ('-': standard input)")->required();
  sub->add_option("DIR", o->dir, "Directory for the object files (created if missing)")->required();
  sub->add_flag("--unpack,-u", o->unpack, "Also unpack every object next to its object file");
  sub->add_flag("--json", o->json, "Print machine-readable output");
  // The shared pointer is copied into both lambdas, which keeps the options alive after
  // add_extract returns. Parsing just stores the work in run, so run has to outlive the parse.
  sub->callback([o, &run] { run = [o] { return run_extract(*o); }; });
}

}  // namespace zul::tool
