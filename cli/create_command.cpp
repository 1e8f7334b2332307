// create: a new, empty table from a field list.
#include <string>

#include "cli/commands.h"
#include "cli/encoding.h"
#include "engine/io/file.h"
#include "engine/table/create.h"

namespace cli {

int Create(const CreateArgs& a) {
    engine::NewTableSpec spec;
    spec.Format = a.format;
    spec.Fields = engine::ParseFieldList(a.fields);
    spec.CodePage = a.codePage;
    spec.KeyFields = a.keys;
    engine::CreateTable(a.file, spec);
    return 0;
}

}  // namespace cli
