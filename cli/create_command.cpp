// create: a new, empty table from a field list.
#include <string>

#include "cli/commands.h"
#include "cli/encoding.h"
#include "engine/io/file.h"
#include "engine/table/create.h"

namespace cli {

int Create(const CreateArgs& a) {
    engine::NewTableDefinition definition;
    definition.Format = a.format;
    definition.Fields = engine::ParseFieldList(a.fields);
    definition.CodePage = a.codePage;
    definition.KeyFields = a.keys;
    engine::CreateTable(a.file, definition);
    return 0;
}

}  // namespace cli
