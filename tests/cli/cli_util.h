// Running the built varnock-cli from the tests, and fixtures they share.
#pragma once

#include <string>
#include <vector>

#include "tests/support/dbfwriter.h"
#include "tests/support/testutil.h"

namespace clitest {

struct CliRun {
    int status;
    std::string out;
    std::string err;
};

inline std::string Quote(const std::string& s) {
    std::string r = "'";
    for (char c : s) {
        if (c == '\'') r += "'\\''";
        else r += c;
    }
    return r + "'";
}

inline std::string CliPath() { return std::string(VARNOCK_BINARY_DIR) + "/varnock-cli"; }

// Runs varnock-cli with `args`, `input` on its standard input, under `env`.
inline CliRun Cli(const std::vector<std::string>& args, const std::string& input = "",
                  const std::string& env = "LANG=C.UTF-8 LC_ALL=C.UTF-8") {
    testutil::TempDir tmp;
    testutil::WriteFileBytes(tmp.File("in"), input);
    std::string cmd = "env " + env + " " + Quote(CliPath());
    for (const auto& a : args) cmd += " " + Quote(a);
    cmd += " <" + Quote(tmp.File("in")) + " 2>" + Quote(tmp.File("err"));
    CliRun r;
    r.status = testutil::RunCommand(cmd, &r.out);
    r.err = testutil::ReadFileBytes(tmp.File("err"));
    return r;
}

inline size_t Lines(const std::string& s) {
    size_t n = 0;
    for (char c : s) n += c == '\n';
    return n;
}

// A small cp1251 dBASE table: text, whole and decimal numbers, a date, a logical.
inline testutil::DbfFixture Cities() {
    testutil::DbfFixture f;
    f.columns = {{"CITY", 'C', 20}, {"AGE", 'N', 3}, {"PRICE", 'N', 8, 2}, {"BORN", 'D', 8}, {"OK", 'L', 1}};
    // cp1251 bytes for "Киев".
    f.records = {{"\xCA\xE8\xE5\xE2", "30", "9.99", "19900201", "T"},
                 {"Lviv \"old\"", "", "", "", " "},
                 {"Odesa", "61", "-1.50", "20001231", "F"}};
    return f;
}

}  // namespace clitest
