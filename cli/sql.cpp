// varnock-cli sql: one or more SQL statements over table files, the results
// as an aligned table, CSV or JSON Lines.
#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "cli/commands.h"
#include "export/export.h"
#include "sql/module.h"

namespace cli {

namespace {

constexpr const char* kSqlUsage =
    "usage: varnock-cli sql [--format table|csv|jsonl] \"STATEMENT\" [FILE...]\n"
    "  runs the statements; a table file is named by its path in the statement\n"
    "  (SELECT * FROM \"clients.dbf\"), or each FILE given by its file name with\n"
    "  or without the extension; an aligned table on a terminal, JSON Lines\n"
    "  otherwise\n";

enum class Form { Table, Csv, Jsonl };

// Integers print in full through int64. Floats use to_chars' shortest form that reads back to the
// same double. NaN or an infinity yields an empty string, which JSON Lines turns into null and CSV
// or the table prints as-is.
std::string NumberText(sqlite3_stmt* st, int col) {
    if (sqlite3_column_type(st, col) == SQLITE_INTEGER) return std::to_string(sqlite3_column_int64(st, col));
    double d = sqlite3_column_double(st, col);
    if (!std::isfinite(d)) return {};
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    std::string s(buf, r.ptr);
    return s;
}

// NULL gives an empty string. A blob is base64-encoded. Text is taken by its byte count, not up to
// a NUL, so embedded NUL bytes survive.
std::string ColumnText(sqlite3_stmt* st, int col) {
    switch (sqlite3_column_type(st, col)) {
    case SQLITE_NULL: return {};
    case SQLITE_INTEGER:
    case SQLITE_FLOAT: return NumberText(st, col);
    case SQLITE_BLOB:
        return exporting::Base64(std::string_view(static_cast<const char*>(sqlite3_column_blob(st, col)),
                                                  size_t(sqlite3_column_bytes(st, col))));
    default:
        return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, col)),
                           size_t(sqlite3_column_bytes(st, col)));
    }
}

// A field is quoted only when it holds a comma, quote, CR or LF, and inner quotes are doubled: a"b
// becomes "a""b".
void AppendCsv(const std::string& s, std::string& out) {
    if (s.find_first_of(",\"\r\n") == std::string::npos) {
        out += s;
        return;
    }
    out += '"';
    for (char c : s) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

// Characters on a terminal: UTF-8 lead bytes.
size_t Width(const std::string& s) {
    size_t n = 0;
    // Continuation bytes (10xxxxxx) are not counted, so "é" (two bytes) counts as one; a character
    // drawn two columns wide still counts as one.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// False on a short write. The JSON Lines and CSV loops stop stepping on false; other callers
// ignore it.
bool Write(const std::string& s) { return std::fwrite(s.data(), 1, s.size(), stdout) == s.size(); }

// Runs one prepared statement and prints its rows.
void Print(sqlite3* db, sqlite3_stmt* st, Form form) {
    const int n = sqlite3_column_count(st);
    std::vector<std::string> names;
    for (int c = 0; c < n; ++c) names.emplace_back(sqlite3_column_name(st, c));
    // The table form keeps every row until the end, because a column's width depends on all its
    // cells.
    std::vector<std::vector<std::string>> rows;  // the aligned table waits for its widths
    std::vector<std::vector<bool>> numeric;
    std::string line;
    // The CSV header is written even when no row follows, with CRLF line ends as the rows use.
    if (form == Form::Csv && n > 0) {
        for (int c = 0; c < n; ++c) {
            if (c) line += ',';
            AppendCsv(names[size_t(c)], line);
        }
        line += "\r\n";
        Write(line);
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        line.clear();
        if (form == Form::Jsonl) {
            line += '{';
            for (int c = 0; c < n; ++c) {
                if (c) line += ',';
                exporting::AppendJsonString(names[size_t(c)], line);
                line += ':';
                int type = sqlite3_column_type(st, c);
                if (type == SQLITE_NULL) {
                    line += "null";
                } else if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) {
                    std::string num = NumberText(st, c);
                    // JSON has no NaN or infinity, so a non-finite number becomes null.
                    line += num.empty() ? "null" : num;
                } else {
                    exporting::AppendJsonString(ColumnText(st, c), line);
                }
            }
            line += "}\n";
            if (!Write(line)) break;
        } else if (form == Form::Csv) {
            for (int c = 0; c < n; ++c) {
                if (c) line += ',';
                AppendCsv(ColumnText(st, c), line);
            }
            line += "\r\n";
            if (!Write(line)) break;
        } else {
            std::vector<std::string> row;
            std::vector<bool> num;
            for (int c = 0; c < n; ++c) {
                int type = sqlite3_column_type(st, c);
                // NULL is spelled out so it differs from an empty string, and newlines and tabs
                // become spaces so each row stays on one line.
                std::string t = type == SQLITE_NULL ? "NULL" : ColumnText(st, c);
                for (char& ch : t)
                    if (ch == '\n' || ch == '\r' || ch == '\t') ch = ' ';
                row.push_back(std::move(t));
                // Numeric cells are right-aligned in the output.
                num.push_back(type == SQLITE_INTEGER || type == SQLITE_FLOAT);
            }
            rows.push_back(std::move(row));
            numeric.push_back(std::move(num));
        }
    }
    // A break after a failed Write leaves rc at SQLITE_ROW, which passes here; any other code than
    // done throws SQLite's message.
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) throw engine::Error(sqlite3_errmsg(db));
    if (form == Form::Table && n > 0) {
        std::vector<size_t> widths(static_cast<size_t>(n), 0);
        for (int c = 0; c < n; ++c) widths[size_t(c)] = Width(names[size_t(c)]);
        for (const auto& row : rows)
            for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], Width(row[c]));
        auto cell = [&](const std::string& s, size_t c, bool right) {
            std::string pad(widths[c] - Width(s), ' ');
            return right ? pad + s : s + pad;
        };
        line.clear();
        for (size_t c = 0; c < size_t(n); ++c) line += (c ? " | " : "") + cell(names[c], c, false);
        while (!line.empty() && line.back() == ' ') line.pop_back();
        line += '\n';
        // "-+-" is as wide as " | ", so the rule lines up: widths 2 and 3 give "---+----".
        for (size_t c = 0; c < size_t(n); ++c) line += (c ? "-+-" : "") + std::string(widths[c], '-');
        line += '\n';
        Write(line);
        for (size_t r = 0; r < rows.size(); ++r) {
            line.clear();
            for (size_t c = 0; c < size_t(n); ++c) line += (c ? " | " : "") + cell(rows[r][c], c, numeric[r][c]);
            while (!line.empty() && line.back() == ' ') line.pop_back();
            line += '\n';
            Write(line);
        }
        Write("(" + std::to_string(rows.size()) + (rows.size() == 1 ? " row)\n" : " rows)\n"));
    }
}

int UsageFailure(const std::string& what) {
    std::fprintf(stderr, "varnock-cli: %s\n%s", what.c_str(), kSqlUsage);
    return 2;
}

}  // namespace

int Sql(const std::vector<std::string>& args) {
    std::optional<std::string> format;
    std::vector<std::string> positional;
    bool optionsEnd = false;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // args[0] is the subcommand itself. A lone "-", an empty argument, and anything after "--"
        // are positional.
        if (optionsEnd || a.size() < 2 || a[0] != '-') {
            positional.push_back(a);
        } else if (a == "--") {
            optionsEnd = true;
        } else if (a == "--help" || a == "-h") {
            std::fputs(kSqlUsage, stdout);
            return 0;
        } else if (a == "--format" || a.rfind("--format=", 0) == 0) {
            if (format) return UsageFailure("--format is given twice");
            if (a == "--format") {
                if (i + 1 >= args.size()) return UsageFailure("--format needs a value");
                format = args[++i];
            } else {
                // Nine characters is the length of "--format=", so "--format=csv" gives "csv".
                format = a.substr(9);
            }
        } else {
            return UsageFailure("unknown option '" + a + "'");
        }
    }
    if (positional.empty()) return UsageFailure("sql needs a STATEMENT");
    // Without --format, a terminal gets the aligned table and a pipe gets JSON Lines.
    Form form = ::isatty(STDOUT_FILENO) == 1 ? Form::Table : Form::Jsonl;
    if (format) {
        if (*format == "table") form = Form::Table;
        else if (*format == "csv") form = Form::Csv;
        else if (*format == "jsonl") form = Form::Jsonl;
        else return UsageFailure("unknown format '" + *format + "' (table, csv or jsonl)");
    }
    vksql::Connection connection;
    // The first positional argument is the statement text; the rest name the table files.
    for (size_t k = 1; k < positional.size(); ++k) connection.AddFile(positional[k]);
    const std::string& text = positional[0];
    size_t at = 0;
    while (at < text.size()) {
        size_t tail = 0;
        // Each Prepare reports how much text it consumed, so the loop walks the statements one by
        // one. A null statement (only whitespace or a comment) still advances at.
        sqlite3_stmt* st = connection.Prepare(std::string_view(text).substr(at), &tail);
        at += tail;
        if (!st) continue;
        // The guard finalizes the statement even when Print throws.
        struct Finalize {
            sqlite3_stmt* s;
            ~Finalize() { sqlite3_finalize(s); }
        } guard{st};
        Print(connection.Handle(), st, form);
    }
    // A failed final flush turns into exit status 1.
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace cli
