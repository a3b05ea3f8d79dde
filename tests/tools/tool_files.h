// Files and objects for the zul command tests.
#pragma once

#include <zul.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace zul::test {

void write_text(const std::string& path, const std::string& text);
nlohmann::json parse_json(const std::string& text);

// The header of an object file, and the file with HEADER put back and its
// checksum made right again.
ZUL_obj_header header_of(const std::vector<uint8_t>& object);
void put_header(std::vector<uint8_t>& object, ZUL_obj_header header);

// An enciphered object of TYPE with package version "02050000" and the
// version text VERSION, so that its identity is not empty.
std::vector<uint8_t> make_object(const std::string& type, const std::vector<uint8_t>& content,
                                 const std::string& version = "01002240601120012345");

// The number of lines in TEXT.
int line_count(const std::string& text);

}  // namespace zul::test
