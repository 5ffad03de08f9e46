#pragma once
// Plain HTTP(S) exchanges of the test fixtures (libcurl), and the simulator
// launcher that scripts/wine-run runs beside Windows test programs under Wine
// (sim_launcher.cpp): such a program cannot start and watch a Linux program
// itself, so the launcher does it on the build machine.
#include <map>
#include <optional>
#include <string>

#include "common/json.h"
#include "support/matrix_sim.h"

namespace arvendo::test {

// One exchange; for HTTPS, `ca_file` is the only trusted root. Methods: GET,
// POST, PUT, DELETE. A failure below HTTP comes back as status 0 and `error`.
SimResponse http_exchange(const std::string& url, const std::string& method, const std::string& body,
                          const std::string& content_type, const std::multimap<std::string, std::string>& extra,
                          const std::string& ca_file);

// The launcher's address (ARVENDO_SIM_LAUNCHER), when there is one.
std::optional<std::string> launcher_url();

// POSTs `request` to the launcher's `path`; its JSON answer, or
// std::runtime_error when it is not a 200.
Json ask_launcher(const std::string& path, const Json& request);

}  // namespace arvendo::test
