// The module as a loadable SQLite extension:
//   sqlite3> .load /usr/local/lib/libvarnock_sql
//   sqlite3> CREATE VIRTUAL TABLE clients USING varnock('clients.dbf');
// The library links the same libsqlite3 as the sqlite3 shell, so the module
// registers through the ordinary interface.
#include <sqlite3.h>

#include "sql/module.h"

extern "C" __attribute__((visibility("default"))) int sqlite3_varnocksql_init(sqlite3* db, char** err,
                                                                              const void*) {
    int rc = vksql::RegisterModule(db);
    if (rc != SQLITE_OK && err) *err = sqlite3_mprintf("cannot register the %s module", vksql::kModuleName);
    return rc;
}

extern "C" __attribute__((visibility("default"))) int sqlite3_extension_init(sqlite3* db, char** err,
                                                                             const void* api) {
    return sqlite3_varnocksql_init(db, err, api);
}
