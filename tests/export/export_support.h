// Helpers for the export tests: fixture tables and a canonical form of values
// that the table, SQLite and PostgreSQL can all be brought to, so that what a
// database holds after an export can be compared with what the table holds.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/table/table.h"
#include "export/export.h"
#include "tests/support/testutil.h"

namespace exporttest {

using Rows = std::vector<std::vector<std::string>>;

inline void Open(engine::Table& t, const std::string& path, const std::string& filter = {}) {
    auto slash = path.rfind('/');
    t.SetDatabaseName(path.substr(0, slash + 1));
    t.SetTableName(path.substr(slash + 1));
    t.Open();
    if (!filter.empty()) {
        t.SetFilter(filter);
        t.SetFiltered(true);
    }
}

// Fraction digits of a time without trailing zeros ("03:04:05.500" and
// "03:04:05.5" are the same time).
inline std::string TrimFraction(std::string s) {
    if (s.find('.') == std::string::npos) return s;
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

inline std::string Number(double d) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "n:%.15g", d);
    return buf;
}

inline std::string Hex(const void* data, size_t n) {
    static const char* hex = "0123456789abcdef";
    std::string out = "x:";
    auto p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) {
        out += hex[p[i] >> 4];
        out += hex[p[i] & 15];
    }
    return out;
}

// The value as dump shows it, brought to the canonical form.
inline std::string Canon(const engine::Value& v) {
    using engine::Value;
    switch (v.kind) {
    case Value::Null: return "null";
    case Value::Bool: return v.b ? "b:true" : "b:false";
    case Value::Int: return Number(double(v.i));
    case Value::Float: {
        std::string n = exporting::NeutralNumber(v);
        return n.empty() ? "null" : Number(std::strtod(n.c_str(), nullptr));
    }
    case Value::Text: return "s:" + std::string(exporting::TrimmedText(v));
    case Value::Date: return "s:" + engine::IsoDate(int32_t(v.i));
    case Value::Time: return "s:" + TrimFraction(engine::IsoTime(v.i));
    case Value::DateTime: return "s:" + TrimFraction(engine::IsoDateTime(v.i));
    case Value::Bytes: return Hex(v.s.data(), v.s.size());
    }
    return "?";
}

// Every row of the table's view, as dump reads it.
inline Rows TableRows(engine::Table& t) {
    Rows rows;
    int n = t.RecordCount();
    for (int r = 0; r < n; ++r) {
        std::vector<std::string> row;
        for (int f = 0; f < t.FieldCount(); ++f) row.push_back(Canon(t.GetValue(r, f)));
        rows.push_back(std::move(row));
    }
    return rows;
}

// A table family from the corpus copied into dir (every file of the same
// base name); returns the copied table's path.
inline std::string CopyFromCorpus(const std::string& relative, const std::string& dir) {
    namespace fs = std::filesystem;
    fs::path from = testutil::CorpusPath(relative);
    std::string stem = from.stem().string();
    for (const auto& e : fs::directory_iterator(from.parent_path()))
        if (e.path().stem().string() == stem)
            testutil::CopyFile(e.path().string(), dir + "/" + e.path().filename().string());
    return dir + "/" + from.filename().string();
}

// Tables made by python3-dbf, the peer writer: a dBASE III table with memos,
// dates, numbers, logicals and blanks, and a Visual FoxPro table with
// currency, a double, a date-time, binary (general) and nullable fields.
inline void MakePeerTables(const std::string& dir) {
    std::string script = dir + "/make.py";
    testutil::WriteFileBytes(script, R"PY(
import dbf, datetime, sys
d = sys.argv[1]
t = dbf.Table(d + '/people.dbf', 'name C(20); amount N(10,2); born D; active L; note M; qty N(5,0)',
              dbf_type='db3', codepage='cp1251')
t.open(dbf.READ_WRITE)
t.append(('Иван Петров', -12.5, datetime.date(1970, 1, 2), True, 'line one\nline two\t"quoted" back\\slash', 7))
t.append(('a,b;c', 3.25, datetime.date(2024, 2, 29), False, 'short', 12345))
t.append((None, None, None, None, None, None))
t.append(('Ёлка', 99999.99, datetime.date(1, 1, 1), True, 'Ёлка ' * 200, -9999))
t.close()
t = dbf.Table(d + '/goods.dbf', 'id I; price Y; ratio B; stamp T; pic G; nm C(10) null', dbf_type='vfp')
t.open(dbf.READ_WRITE)
t.append((1, 12.3456, 1.5, datetime.datetime(2020, 1, 2, 3, 4, 5), b'\x00\x01\xff\\\t', 'x'))
t.append((2, -922337203685.4775, -0.1, None, None, None))
t.append((3, 0, 1e300, datetime.datetime(1999, 12, 31, 23, 59, 59), b'', 'tab\there'))
t.close()
)PY");
    std::string out;
    int rc = testutil::RunCommand(testutil::SystemPython() + " " + script + " " + dir + " 2>&1", &out);
    if (rc != 0) throw std::runtime_error("python3-dbf could not make the fixtures: " + out);
}

}  // namespace exporttest
