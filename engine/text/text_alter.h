// A text table written anew with other fields: the rewrite behind a change
// of the structure of a comma-separated text table (one without a schema).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "engine/table/driver.h"

namespace engine {

// Each row's cells (UTF-8; one per new field) as the work gives them.
using TextRowSink = std::function<void(const std::vector<std::string>& cells)>;

// Rewrites the text table `table` (opened by OpenTextTable) with the field
// names `names` and the rows `rows` gives to the sink, keeping the file's
// separator, quote, line ends, byte order mark and code page. `rows` runs
// with the table to this open alone, under its write lock, after the table
// has read the file again. The file is replaced in one step (the old file
// until the rename, the new one from it on); when anything throws it is left
// as it was. Refused while another open of the table exists, a record is
// locked elsewhere, or a batch is open. The table is read-only afterwards:
// open it again.
void RewriteTextTable(TableDriver& table, const std::vector<std::string>& names,
                      const std::function<void(const TextRowSink& sink)>& rows);

}  // namespace engine
