/*
 * Only SIGPIPE is changed on Linux; plain byte streams need nothing else.
 */
#include <signal.h>

#include "platform/standard_streams.h"

namespace arvendo {

void use_raw_standard_streams() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace arvendo
