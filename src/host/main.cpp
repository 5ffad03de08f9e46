// ArvendoChromeHost: Chrome starts it with the calling extension's origin as
// its first argument and speaks native messaging on its standard streams.
#include <exception>
#include <iostream>

#include "host/host.h"
#include "platform/standard_streams.h"

int main(int argc, char** argv) {
  arvendo::use_raw_standard_streams();
  if (argc < 2) return 2;
  try {
    return arvendo::serve(argv[1], std::cin, std::cout);
  } catch (...) {
    return 1;
  }
}
