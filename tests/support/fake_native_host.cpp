// Stands in for ArvendoChromeHost of another version (the host inside an
// update package) in tests, on Linux and under Wine alike. It answers one
// host_info request, as the installer's host check sends it, with the version
// that the JSON file beside it names (its own path + ".json"):
//   {"version": TEXT}
// The real host can only answer the version it was built as.
#include <filesystem>
#include <iostream>
#include <stdexcept>

#include "chrome/native_protocol.h"
#include "common/files.h"
#include "common/json.h"
#include "platform/process.h"
#include "platform/standard_streams.h"

int main() {
  arvendo::use_raw_standard_streams();
  std::filesystem::path behaviour_file = arvendo::current_executable_path();
  behaviour_file += ".json";
  auto text = arvendo::read_file(behaviour_file);
  if (!text) return 90;
  auto behaviour = arvendo::parse_json(*text);
  if (!behaviour || !behaviour->is_object()) return 91;
  try {
    auto request = arvendo::read_frame(std::cin);
    if (!request || request->value("op", "") != "host_info") return 92;
    arvendo::write_frame(std::cout, arvendo::Json{{"id", request->value("id", arvendo::Json())},
                                                  {"ok", true},
                                                  {"nonce", request->value("nonce", "")},
                                                  {"version", behaviour->value("version", "")},
                                                  {"protocol", 1}});
  } catch (const std::exception&) {
    return 93;
  }
  return 0;
}
