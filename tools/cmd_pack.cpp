// zul pack --type T IN OUT: a plain file packed into an object file the way
// the sending side packs attached content.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "container/object_types.h"
#include "common.h"
#include "object_file.h"

namespace zul::tool {

namespace {

struct PackOptions {
  std::string type;
  std::string description;
  std::string version;
  std::string in;
  std::string out;
  bool json = false;
};

int run_pack(const PackOptions& o) {
  std::vector<uint8_t> content = read_whole_file(o.in);
  // The packed size (128 + content + padding) must stay a 32-bit count.
  if (content.size() > size_t(INT32_MAX) - 256) throw Failure(o.in + ": too large for one object");
  std::string description = o.description.empty() ? ZUL_get_object_desc(o.type.c_str()) : o.description;
  std::string version = o.version.empty() ? object_version_text() : o.version;
  unsigned char* packed = nullptr;
  uint32_t packed_len = 0;
  if (ZUL_pack_obj(content.data(), int32_t(content.size()), o.type.c_str(), description.c_str(),
                   version.c_str(), &packed, &packed_len) != 0)
    throw Failure(o.in + ": packing failed");
  std::unique_ptr<unsigned char, decltype(&std::free)> hold(packed, &std::free);
  write_file_replacing(o.out, std::span<const uint8_t>(packed, packed_len));
  ZUL_obj_header h = decode_object_header(packed);
  if (o.json) {
    nlohmann::ordered_json j = {{"in", o.in},
                                {"out", o.out},
                                {"type", o.type},
                                {"description", field_text(h.description, 20)},
                                {"version", field_text(h.version, 20)},
                                {"content_len", content.size()},
                                {"payload_len", h.payload_len},
                                {"object_len", packed_len},
                                {"payload_crc", h.payload_crc}};
    std::printf("%s\n", j.dump(2).c_str());
  } else {
    std::printf("%s: %s object \"%s\", %zu content bytes, %u bytes in %s\n", o.in.c_str(), o.type.c_str(),
                printable(field_text(h.description, 20)).c_str(), content.size(), packed_len, o.out.c_str());
  }
  return kExitOk;
}

}  // namespace

void add_pack(CLI::App& app, Runner& run) {
  auto o = std::make_shared<PackOptions>();
  auto* sub = app.add_subcommand("pack", "Pack a plain file into an object file");
  std::string footer =
      "The content is enciphered and padded as the sending side packs attached content; the header "
      "carries the type, description, version and the CRC-32 of the content.\n\nType codes:\n";
  for (const auto& t : kObjectTypes) footer += std::string("  ") + t.code + "  " + t.description + "\n";
  sub->footer(footer);
  sub->add_option("--type,-t", o->type, "Object type code, one of the type table (e.g. DFSA)")
      ->required()
      ->check(CLI::Validator(
          [](std::string& t) { return is_known_type(t) ? std::string() : "'" + t + "' is not a type code of the type table"; },
          "TYPE"));
  sub->add_option("--description,-d", o->description, "Description text (default: the type's description)")
      ->check(CLI::Validator([](std::string& t) { return t.size() <= 20 ? std::string() : "at most 20 characters"; }, "TEXT"));
  sub->add_option("--version", o->version,
                  "Version text (default: ten '0' and the UTC time as YYMMDDhhmm)")
      ->check(CLI::Validator([](std::string& t) { return t.size() <= 20 ? std::string() : "at most 20 characters"; }, "TEXT"));
  sub->add_option("IN", o->in, "Plain input file")->required();
  sub->add_option("OUT", o->out, "Object file to write")->required();
  sub->add_flag("--json", o->json, "Print machine-readable output");
  sub->callback([o, &run] { run = [o] { return run_pack(*o); }; });
}

}  // namespace zul::tool
