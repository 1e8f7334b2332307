// Helpers for the dBASE driver tests: a canonical text form of values that
// both the engine and the peer readers (python3-dbfread, Perl XBase) can
// produce, and a small builder for hand-made table bytes.
#pragma once

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/codepage.h"
#include "engine/table/driver.h"
#include "tests/support/testutil.h"

namespace dbftest {

inline std::string Escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else out += c;
    }
    return out;
}

// "~" blank, "s:" text, "n:" number (%.12g), "b:T"/"b:F", "d:" date,
// "t:" date-time, "x:" hex bytes.
inline std::string Canon(const engine::Value& v) {
    char buf[64];
    switch (v.kind) {
    case engine::Value::Null: return "~";
    case engine::Value::Bool: return v.b ? "b:T" : "b:F";
    case engine::Value::Int: std::snprintf(buf, sizeof buf, "n:%.12g", double(v.i)); return buf;
    case engine::Value::Float: std::snprintf(buf, sizeof buf, "n:%.12g", v.d); return buf;
    case engine::Value::Text: return "s:" + Escape(v.s);
    case engine::Value::Date: return "d:" + engine::IsoDate(int32_t(v.i));
    case engine::Value::Time: return "h:" + engine::IsoTime(v.i);
    case engine::Value::DateTime: return "t:" + engine::IsoDateTime(v.i);
    case engine::Value::Bytes: {
        std::string out = "x:";
        for (unsigned char c : v.s) {
            std::snprintf(buf, sizeof buf, "%02x", c);
            out += buf;
        }
        return out;
    }
    }
    return "?";
}

using Rows = std::vector<std::vector<std::string>>;

// Every live record of the table, each value in canonical form.
inline Rows ReadRows(engine::TableDriver& d) {
    Rows rows;
    std::vector<uint8_t> buf(d.RecordSize());
    for (uint32_t s = 0; s < d.SlotCount(); ++s) {
        if (!d.ReadRecord(s, buf.data())) continue;
        std::vector<std::string> row;
        for (size_t f = 0; f < d.Fields().size(); ++f) row.push_back(Canon(d.GetValue(buf.data(), int(f))));
        rows.push_back(std::move(row));
    }
    return rows;
}

inline Rows ReadRows(const std::string& path, engine::DbfFamily family = engine::DbfFamily::dBASE) {
    auto d = engine::OpenDbf(path, family);
    return ReadRows(*d);
}

inline Rows SplitRows(const std::string& text) {
    Rows rows;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        std::vector<std::string> row;
        size_t a = 0;
        while (true) {
            size_t t = line.find('\t', a);
            row.push_back(line.substr(a, t == std::string::npos ? std::string::npos : t - a));
            if (t == std::string::npos) break;
            a = t + 1;
        }
        if (line == "<no fields>") row.clear();
        rows.push_back(std::move(row));
    }
    return rows;
}

// python3-dbfread's view of a table in the same canonical form. Values the
// peer cannot parse (an invalid date) come out blank, as they do here.
inline const char* kDbfreadScript = R"PY(
import sys, datetime, decimal
from dbfread import DBF, FieldParser
class P(FieldParser):
    def parseD(self, field, data):
        try: return FieldParser.parseD(self, field, data)
        except ValueError: return None
    def parseN(self, field, data):
        try: return FieldParser.parseN(self, field, data)
        except ValueError: return None
def esc(s):
    return s.replace('\\', '\\\\').replace('\n', '\\n').replace('\r', '\\r').replace('\t', '\\t')
def canon(v):
    if v is None: return '~'
    if isinstance(v, bool): return 'b:T' if v else 'b:F'
    if isinstance(v, (int, float, decimal.Decimal)): return 'n:%.12g' % float(v)
    if isinstance(v, datetime.datetime):
        ms = v.microsecond // 1000
        return 't:' + v.strftime('%Y-%m-%dT%H:%M:%S') + ('.%03d' % ms if ms else '')
    if isinstance(v, datetime.date): return 'd:%04d-%02d-%02d' % (v.year, v.month, v.day)
    if isinstance(v, bytes): return 'x:' + v.hex() if v else '~'
    v = v.rstrip('\x1a\x00')
    return 's:' + esc(v) if v else '~'
t = DBF(sys.argv[1], encoding=sys.argv[2], parserclass=P, char_decode_errors='replace', load=False)
out = sys.stdout
for rec in t:
    vals = [canon(v) for k, v in rec.items() if k.lower() != '_nullflags']
    out.write('\t'.join(vals) if vals else '<no fields>')
    out.write('\n')
)PY";

// Python's name for a code page number.
inline std::string PythonEncoding(int codePage) {
    if (codePage == 65001) return "utf-8";
    if (codePage == 936) return "gbk";
    return "cp" + std::to_string(codePage);
}

// Runs dbfread over `path`; returns false (with the peer's output in err)
// when it fails.
inline bool DbfreadRows(const std::string& path, int codePage, Rows& rows, std::string* err = nullptr) {
    testutil::TempDir dir;
    std::string script = dir.File("peer.py");
    testutil::WriteFileBytes(script, kDbfreadScript);
    std::string out;
    std::string cmd = testutil::SystemPython() + " " + script + " '" + path + "' " + PythonEncoding(codePage) +
                      " 2>" + dir.File("err.txt");
    int rc = testutil::RunCommand(cmd, &out);
    if (rc != 0) {
        if (err) *err = testutil::ReadFileBytes(dir.File("err.txt"));
        return false;
    }
    if (!out.empty() && out.back() == '\n') out.pop_back();
    rows = out.empty() ? Rows{} : SplitRows(out);
    return true;
}

// Runs a Python or Perl snippet with the system interpreters; returns its stdout
// and fails the calling test through the exit code.
inline int RunScript(const std::string& interpreter, const std::string& code, std::string* out,
                     const std::string& args = "") {
    testutil::TempDir dir;
    std::string file = dir.File("script");
    testutil::WriteFileBytes(file, code);
    return testutil::RunCommand(interpreter + " " + file + " " + args + " 2>&1", out);
}

// Builds the bytes of a level-3 (dBASE III / FoxPro) table by hand.
struct FieldSpec {
    std::string name;
    char type;
    int width;
    int dec = 0;
    uint8_t flags = 0;
};

inline std::string MakeTable(uint8_t version, const std::vector<FieldSpec>& fields,
                             const std::vector<std::string>& records, uint8_t ldid = 0xC9, bool vfp = false) {
    int reclen = 1;
    for (auto& f : fields) reclen += f.width;
    int hlen = 32 + 32 * int(fields.size()) + 1 + (vfp ? 263 : 0);
    std::string h(size_t(hlen), '\0');
    h[0] = char(version);
    h[1] = 124;
    h[2] = 1;
    h[3] = 1;
    uint32_t n = uint32_t(records.size());
    std::memcpy(&h[4], &n, 4);
    h[8] = char(hlen & 0xFF);
    h[9] = char(hlen >> 8);
    h[10] = char(reclen & 0xFF);
    h[11] = char(reclen >> 8);
    h[29] = char(ldid);
    int off = 1;
    for (size_t i = 0; i < fields.size(); ++i) {
        char* d = &h[32 + 32 * i];
        std::memcpy(d, fields[i].name.data(), std::min<size_t>(10, fields[i].name.size()));
        d[11] = fields[i].type;
        std::memcpy(d + 12, &off, 4);
        d[16] = char(fields[i].width);
        d[17] = char(fields[i].dec);
        d[18] = char(fields[i].flags);
        off += fields[i].width;
    }
    h[32 + 32 * fields.size()] = 0x0D;
    std::string out = h;
    for (auto r : records) {
        r.resize(size_t(reclen), ' ');
        out += r;
    }
    out += '\x1A';
    return out;
}


// Peer-written fixtures: python3-dbf (db3, fp, vfp) and Perl XBase (perl3, perl4),
// a table "people" of three records with a memo field.
inline const char* kPythonDbfWriter = R"PY(
import sys, dbf, datetime
path, typ, cp = sys.argv[1:4]
layout = 'NAME C(20); AGE N(3,0); SAL N(10,2); BORN D; OK L; NOTE M'
if typ == 'vfp': layout += '; CNT I; PR Y; TS T; DB B; NUL C(5) NULL'
t = dbf.Table(path, layout, dbf_type=typ, codepage=cp)
t.open(dbf.READ_WRITE)
extra = (7, 12.5, datetime.datetime(2020,1,2,3,4,5), 2.25, None) if typ == 'vfp' else ()
t.append(('Пётр', 42, 1234.5, datetime.date(2001,2,3), True, 'Заметка ' * 80) + extra)
t.append(('Ann', None, -3.25, None, False, '') + ((None, None, None, None, 'abc') if typ == 'vfp' else ()))
t.append(('Жанна', 7, 0, datetime.date(1999,12,31), None, 'КОРОТКО') + extra)
t.close()
)PY";

inline const char* kPerlWriter = R"PL(
use utf8; use XBase; use Encode;
my ($file, $ver, $enc) = @ARGV;
my $t = XBase->create(name => $file, field_names => ['NAME','AGE','SAL','BORN','OK','NOTE'],
    field_types => ['C','N','N','D','L','M'], field_lengths => [20,3,10,8,1,10],
    field_decimals => [0,0,2,0,0,0], version => $ver) or die XBase->errstr;
$t->set_record(0, encode($enc, "Пётр"), 42, 1234.5, '20010203', 1, encode($enc, "Заметка " x 80)) or die $t->errstr;
$t->set_record(1, "Ann", undef, -3.25, undef, 0, undef) or die $t->errstr;
$t->set_record(2, encode($enc, "Жанна"), 7, 0, '19991231', undef, encode($enc, "КОРОТКО")) or die $t->errstr;
$t->close;
)PL";

struct Fixture {
    testutil::TempDir dir;
    std::string path;
};

// Writes a table with python3-dbf (db3, fp, vfp) or Perl XBase (perl3, perl4).
inline void MakePeerTable(const std::string& kind, const std::string& cp, Fixture& fx) {
    fx.path = fx.dir.File("people.dbf");
    std::string out;
    int rc;
    if (kind.rfind("perl", 0) == 0) {
        rc = RunScript("perl", kPerlWriter, &out, fx.path + " " + kind.substr(4) + " " + cp);
        // Perl XBase writes no code page mark; DOS programs do.
        std::string bytes = testutil::ReadFileBytes(fx.path);
        bytes[29] = char(engine::LanguageDriverFromCodePage(std::stoi(cp.substr(2))));
        testutil::WriteFileBytes(fx.path, bytes);
    } else {
        rc = RunScript(testutil::SystemPython(), kPythonDbfWriter, &out, fx.path + " " + kind + " " + cp);
    }
    ASSERT_EQ(rc, 0) << out;
}

}  // namespace dbftest
