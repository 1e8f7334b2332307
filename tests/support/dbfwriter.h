// A small dBASE III writer for test fixtures: exact bytes, no engine code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testutil {

struct DbfColumn {
    std::string name;  // stored as given (bytes), up to 10 characters
    char type;         // 'C', 'N', 'D', 'L', ...
    int width;
    int decimals = 0;
};

struct DbfFixture {
    std::vector<DbfColumn> columns;
    // Each record: one string per column, already formatted as stored (bytes
    // in the table's code page); padded/truncated to the width here.
    std::vector<std::vector<std::string>> records;
    std::vector<bool> deleted;  // optional, same length as records
    uint8_t version = 0x03;
    uint8_t languageDriver = 0xC9;  // cp1251

    // The whole file's bytes.
    std::string Bytes() const;
    void Write(const std::string& path) const;
};

}  // namespace testutil
