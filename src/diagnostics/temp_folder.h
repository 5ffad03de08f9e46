#pragma once
// The temporary-folder helper moved to common/temp_folder.h, where the browser
// uses it too; this name remains for the code that still includes it here.
#include "common/temp_folder.h"

namespace arvendo::diagnostics_detail {
using arvendo::TempFolder;
}  // namespace arvendo::diagnostics_detail
