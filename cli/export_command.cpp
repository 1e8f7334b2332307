// Placeholder until the export library is linked in: the command line is
// parsed and checked in main.cpp; the work itself lives here.
#include "cli/export_command.h"

#include "engine/types.h"

namespace cli {

int RunExport(const ExportArgs&) { throw engine::Error("Export is not available in this build of varnock-cli"); }

}  // namespace cli
