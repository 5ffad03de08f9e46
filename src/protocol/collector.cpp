/*
 * Tells whether a string is one of the seven OUTCOMES values.
 */
#include "protocol/collector.h"

#include <algorithm>

namespace arvendo {

bool is_outcome(std::string_view value) { return std::find(OUTCOMES.begin(), OUTCOMES.end(), value) != OUTCOMES.end(); }

}  // namespace arvendo
