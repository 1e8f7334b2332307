// A second process for the CLI's lock tests: opens a table, starts editing
// one record (which locks it, as a table window does), tells the test by
// creating a file, and holds the lock until its standard input ends.
//
//   cli_lock_holder TABLE ROW READY-FILE
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/table/table.h"

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    try {
        std::string path = argv[1];
        auto slash = path.rfind('/');
        engine::Table table;
        table.SetDatabaseName(slash == std::string::npos ? "" : path.substr(0, slash + 1));
        table.SetTableName(slash == std::string::npos ? path : path.substr(slash + 1));
        table.Open();
        table.MoveTo(std::atoi(argv[2]));
        table.Edit();
        if (std::FILE* f = std::fopen(argv[3], "w")) std::fclose(f);
        while (std::getchar() != EOF) {
        }
        table.Cancel();
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
