// Helpers for the Paradox tests: pxlib tools compiled at test time (a dumper
// that prints every record the way pxlib reads it, and a writer of tables),
// and the same dump made through this engine, for side-by-side comparison.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "engine/table/driver.h"
#include "engine/paradox/paradox_format.h"
#include "tests/support/testutil.h"

namespace pxtest {

// Values print as: NULL; text and bytes as hex (text without trailing
// blanks); numbers with %.17g; dates, times, logicals as integers; blobs "B".
inline const char* kDumperSource = R"C(
#include <paradox.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
static void err(pxdoc_t *p, int t, const char *m, void *d) { (void)p; (void)t; (void)d; fprintf(stderr, "pxlib: %s\n", m); }
static void hex(const char *s, int n) { for (int i = 0; i < n; i++) printf("%02x", (unsigned char)s[i]); }
int main(int argc, char **argv) {
  PX_boot();
  pxdoc_t *doc = PX_new2(err, NULL, NULL, NULL);
  if (PX_open_file(doc, argv[1]) < 0) return 2;
  int nf = PX_get_num_fields(doc), nr = PX_get_num_records(doc);
  pxfield_t *f = PX_get_fields(doc);
  printf("records %d\n", nr);
  for (int r = 0; r < nr; r++) {
    pxval_t **v = PX_retrieve_record(doc, r);
    if (!v) { printf("ERR\n"); continue; }
    for (int i = 0; i < nf; i++) {
      pxval_t *x = v[i];
      if (i) printf("\t");
      switch (f[i].px_ftype) {
      case pxfMemoBLOb: case pxfBLOb: case pxfFmtMemoBLOb: case pxfOLE: case pxfGraphic: printf("B"); continue;
      }
      if (x->isnull) { printf("NULL"); continue; }
      switch (f[i].px_ftype) {
      case pxfAlpha: { int n = (int)strlen(x->value.str.val); while (n > 0 && x->value.str.val[n-1] == ' ') n--; hex(x->value.str.val, n); break; }
      case pxfBytes: hex(x->value.str.val, x->value.str.len); break;
      case pxfBCD: printf("%.17g", atof(x->value.str.val)); break;
      case pxfNumber: case pxfCurrency: case pxfTimestamp: printf("%.17g", x->value.dval); break;
      default: printf("%ld", x->value.lval);
      }
    }
    printf("\n");
  }
  PX_close(doc);
  return 0;
}
)C";

// Writes a table with pxlib: gen PATH VERSION CODEPAGE KEYED ROWS [NAME-OF-ROW-1].
// Fields Name A20, Short, Num, Money, Day; tables of version 50 and up also
// Long, Flag, At (time), Stamp.
inline const char* kGeneratorSource = R"C(#include <paradox.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
static void err(pxdoc_t *p, int t, const char *m, void *d) { (void)p; (void)t; (void)d; fprintf(stderr, "pxlib: %s\n", m); }
static pxval_t *V(pxdoc_t *doc, int type) { pxval_t *v; MAKE_PXVAL(doc, v); v->type = type; v->isnull = 0; return v; }
static pxval_t *S(pxdoc_t *doc, const char *s) { pxval_t *v = V(doc, pxfAlpha); v->value.str.val = strdup(s); v->value.str.len = strlen(s); return v; }
static pxval_t *L(pxdoc_t *doc, int t, long x) { pxval_t *v = V(doc, t); v->value.lval = x; return v; }
static pxval_t *D(pxdoc_t *doc, int t, double x) { pxval_t *v = V(doc, t); v->value.dval = x; return v; }
static pxval_t *N(pxdoc_t *doc) { pxval_t *v = V(doc, 0); v->isnull = 1; return v; }
int main(int argc, char **argv) {
  /* argv: path version codepage keyed */
  PX_boot();
  pxdoc_t *doc = PX_new2(err, NULL, NULL, NULL);
  pxfield_t f[10];
  int n = 0;
  f[n].px_fname = strdup("Name"); f[n].px_ftype = pxfAlpha; f[n].px_flen = 20; f[n].px_fdc = 0; n++;
  f[n].px_fname = strdup("Short"); f[n].px_ftype = pxfShort; f[n].px_flen = 2; f[n].px_fdc = 0; n++;
  f[n].px_fname = strdup("Num"); f[n].px_ftype = pxfNumber; f[n].px_flen = 8; f[n].px_fdc = 0; n++;
  f[n].px_fname = strdup("Money"); f[n].px_ftype = pxfCurrency; f[n].px_flen = 8; f[n].px_fdc = 0; n++;
  f[n].px_fname = strdup("Day"); f[n].px_ftype = pxfDate; f[n].px_flen = 4; f[n].px_fdc = 0; n++;
  int v5 = atoi(argv[2]) >= 50;
  if (v5) {
  f[n].px_fname = strdup("Long"); f[n].px_ftype = pxfLong; f[n].px_flen = 4; f[n].px_fdc = 0; n++;
  f[n].px_fname = strdup("Flag"); f[n].px_ftype = pxfLogical; f[n].px_flen = 1; f[n].px_fdc = 0; n++;
  f[n].px_fname = strdup("At"); f[n].px_ftype = pxfTime; f[n].px_flen = 4; f[n].px_fdc = 0; n++;
  f[n].px_fname = strdup("Stamp"); f[n].px_ftype = pxfTimestamp; f[n].px_flen = 8; f[n].px_fdc = 0; n++;
  }
  if (PX_create_file(doc, f, n, argv[1], atoi(argv[4]) ? pxfFileTypIndexDB : pxfFileTypNonIndexDB) < 0) return 3;
  PX_set_value(doc, "codepage", atoi(argv[3]));
  PX_set_parameter(doc, "tablename", "t");
  int rows = argc > 5 ? atoi(argv[5]) : 3;
  for (int r = 0; r < rows; r++) {
    pxval_t *vals[10]; int k = 0;
    char name[40];
    if (r == 1 && argc > 6) snprintf(name, sizeof name, "%s", argv[6]); else snprintf(name, sizeof name, "K%05d", r);
    vals[k++] = S(doc, name);
    vals[k++] = r == 2 ? N(doc) : L(doc, pxfShort, r * 7 - 5);
    vals[k++] = D(doc, pxfNumber, r * 1.25 - 2);
    vals[k++] = D(doc, pxfCurrency, r * 100.5);
    vals[k++] = L(doc, pxfDate, 730000 + r);
    if (v5) {
      vals[k++] = L(doc, pxfLong, r * 100000 - 3);
      vals[k++] = L(doc, pxfLogical, r & 1);
      vals[k++] = L(doc, pxfTime, 3600000 + r);
      vals[k++] = D(doc, pxfTimestamp, 63000000000000.0 + r * 1000);
    }
    if (PX_insert_record(doc, vals) < 0) return 4;
  }
  PX_close(doc);
  return 0;
}
)C";

// Builds a C tool against pxlib once per test run; returns its path.
inline std::string BuildTool(const std::string& name, const std::string& source) {
    std::string dir = std::string(VARNOCK_BINARY_DIR) + "/pxtools";
    std::filesystem::create_directories(dir);
    std::string src = dir + "/" + name + ".c", exe = dir + "/" + name;
    std::string old;
    try {
        old = testutil::ReadFileBytes(src);
    } catch (...) {
    }
    if (old != source || !std::filesystem::exists(exe)) {
        // Test processes run in parallel: each builds under names of its own
        // and renames into place, so nobody runs a half-written tool.
        std::string own = "." + std::to_string(::getpid());
        testutil::WriteFileBytes(src + own + ".c", source);
        std::string out;
        int rc = testutil::RunCommand("cc -O1 -o " + exe + own + " " + src + own + ".c -lpx 2>&1", &out);
        if (rc != 0) throw std::runtime_error("cannot build " + name + ": " + out);
        std::filesystem::rename(exe + own, exe);
        std::filesystem::rename(src + own + ".c", src);
    }
    return exe;
}

inline std::string PxlibDump(const std::string& table) {
    std::string exe = BuildTool("pxdump", kDumperSource), out;
    int rc = testutil::RunCommand(exe + " '" + table + "' 2>/dev/null", &out);
    if (rc != 0) return "pxlib failed: " + std::to_string(rc);
    return out;
}

inline void PxlibWrite(const std::string& path, int codepage, int rows, const std::string& name1 = "") {
    std::string exe = BuildTool("pxgen", kGeneratorSource), out;
    std::string cmd = exe + " '" + path + "' 70 " + std::to_string(codepage) + " 0 " + std::to_string(rows);
    if (!name1.empty()) cmd += " '" + name1 + "'";
    int rc = testutil::RunCommand(cmd + " 2>&1", &out);
    if (rc != 0) throw std::runtime_error("pxlib generator failed: " + out);
}

inline std::string Hex(const char* p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", uint8_t(p[i]));
        s += b;
    }
    return s;
}

inline std::string Num(double d) {
    char b[40];
    snprintf(b, sizeof b, "%.17g", d);
    return b;
}

// The same dump through this engine.
inline std::string EngineDump(engine::TableDriver& d) {
    std::string out = "records " + std::to_string(d.SlotCount()) + "\n";
    d.Scan([&](uint32_t, const uint8_t* rec) {
        for (size_t f = 0; f < d.Fields().size(); ++f) {
            if (f) out += "\t";
            if (engine::IsBlobType(d.Fields()[f].Type)) {
                out += "B";
                continue;
            }
            engine::RawValue r;
            d.GetRaw(rec, int(f), r);
            switch (r.kind) {
            case engine::Value::Null: out += "NULL"; break;
            case engine::Value::Text:
            case engine::Value::Bytes: out += Hex(r.p, r.n); break;
            case engine::Value::Float: out += Num(r.d); break;
            case engine::Value::DateTime: out += Num(double(r.i)); break;
            case engine::Value::Bool: out += r.b ? "1" : "0"; break;
            default: out += std::to_string(r.i);
            }
        }
        out += "\n";
        return true;
    });
    return out;
}

// Compares two dumps value by value and reports the first differences.
// pxlib reads an all-zero date or time as -2147483648 and an all-zero
// number as 0 where Paradox (and this engine) see a blank; those count as
// equal.
inline void ExpectSameDump(const std::string& ours, const std::string& theirs) {
    auto split = [](const std::string& s, char sep) {
        std::vector<std::string> out;
        size_t start = 0;
        while (start <= s.size()) {
            size_t e = s.find(sep, start);
            if (e == std::string::npos) e = s.size();
            out.push_back(s.substr(start, e - start));
            start = e + 1;
        }
        return out;
    };
    auto a = split(ours, '\n'), b = split(theirs, '\n');
    ASSERT_EQ(a.size(), b.size()) << "ours:\n" << ours.substr(0, 2000) << "\npxlib:\n" << theirs.substr(0, 2000);
    int reported = 0;
    for (size_t i = 0; i < a.size() && reported < 5; ++i) {
        auto x = split(a[i], '\t'), y = split(b[i], '\t');
        if (x.size() != y.size()) {
            ADD_FAILURE() << "line " << i << ": ours " << a[i] << "\npxlib " << b[i];
            ++reported;
            continue;
        }
        for (size_t f = 0; f < x.size(); ++f) {
            if (x[f] == y[f] || (x[f] == "NULL" && (y[f] == "-2147483648" || y[f] == "0"))) continue;
            ADD_FAILURE() << "record line " << i << " field " << f << ": ours " << x[f] << ", pxlib " << y[f];
            ++reported;
        }
    }
}

// The value of a field of the record in a slot.
inline engine::Value Get(engine::TableDriver& d, uint32_t slot, int field) {
    std::vector<uint8_t> rec(d.RecordSize());
    EXPECT_TRUE(d.ReadRecord(slot, rec.data()));
    return d.GetValue(rec.data(), field);
}

// Every record's values as the engine reads them, as text, in slot order
// ("-" for a blank): to tell a table's old state from its new one.
inline std::string Contents(const std::string& path) {
    auto d = engine::OpenParadox(path);
    std::string out;
    std::vector<uint8_t> rec(d->RecordSize());
    for (uint32_t s = 0; s < d->SlotCount(); ++s) {
        if (!d->ReadRecord(s, rec.data())) return "unreadable slot";
        for (size_t f = 0; f < d->Fields().size(); ++f) {
            engine::Value v = d->GetValue(rec.data(), int(f));
            out += v.IsNull() ? "-" : v.kind == engine::Value::Int ? std::to_string(v.i)
                                  : v.kind == engine::Value::Float ? Num(v.d) : v.s;
            out += '|';
        }
        out += '\n';
    }
    return out;
}

// A folder in memory (tmpfs) for long kill and two-process runs: the same
// locking and write order as on disk without waiting for the disk's
// flushes. Falls back to an ordinary temporary folder.
class MemoryDir {
public:
    MemoryDir() {
        char tmpl[] = "/dev/shm/varnock-test-XXXXXX";
        if (mkdtemp(tmpl)) path_ = tmpl;
        else disk_ = std::make_unique<testutil::TempDir>(), path_ = disk_->Path();
    }
    ~MemoryDir() {
        std::error_code ec;
        if (!disk_) std::filesystem::remove_all(path_, ec);
    }
    MemoryDir(const MemoryDir&) = delete;
    MemoryDir& operator=(const MemoryDir&) = delete;
    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
    std::unique_ptr<testutil::TempDir> disk_;
};

// Small Paradox 7 tables built byte by byte, for faults that no writer at
// hand produces. Plain, one data block per `perBlock` records; keyed on the
// first `keyFields` fields (records given in key order) or unkeyed.
struct MiniField {
    uint8_t type;
    uint8_t size;  // bytes in the record (BCD: decimals; the field takes 17)
    std::string name;
};

inline void PutLe(std::string& b, size_t at, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b[at + size_t(i)] = char(uint8_t(v >> (8 * i)));
}

inline int MiniRecordSize(const std::vector<MiniField>& fields) {
    int rs = 0;
    for (const auto& f : fields) rs += f.type == engine::paradox::pxBcd ? 17 : f.size;
    return rs;
}

inline std::string MiniTable(const std::vector<MiniField>& fields, const std::vector<std::string>& records,
                             int codepage = 1252, int perBlock = 1000, int keyFields = 0) {
    const size_t headerSize = 2048, blockSize = 4096;
    const int rs = MiniRecordSize(fields);
    const size_t nf = fields.size();
    std::string h(headerSize, '\0');
    PutLe(h, 0x00, uint32_t(rs), 2);
    PutLe(h, 0x02, headerSize, 2);
    h[0x04] = keyFields ? 0 : 2;
    PutLe(h, 0x23, uint32_t(keyFields), 2);
    h[0x05] = char(blockSize / 1024);
    size_t blocks = records.empty() ? 0 : (records.size() + size_t(perBlock) - 1) / size_t(perBlock);
    PutLe(h, 0x06, uint32_t(records.size()), 4);
    PutLe(h, 0x0A, uint32_t(blocks), 2);
    PutLe(h, 0x0C, uint32_t(blocks), 2);
    PutLe(h, 0x0E, blocks ? 1 : 0, 2);
    PutLe(h, 0x10, uint32_t(blocks), 2);
    PutLe(h, 0x21, uint32_t(nf), 2);
    PutLe(h, 0x25, 0xFF00FF00u, 4);
    h[0x2D] = 2;
    h[0x39] = 12;
    PutLe(h, 0x3A, uint32_t(blocks), 2);
    h[0x3E] = 0x1F;
    h[0x3F] = 0x0F;
    h[0x56] = 0x20;
    PutLe(h, 0x58, 0x010C, 2);
    PutLe(h, 0x5A, 0x010C, 2);
    PutLe(h, 0x64, uint32_t(nf + 1), 2);
    PutLe(h, 0x6A, uint32_t(codepage), 2);
    size_t pos = 0x78;
    for (const auto& f : fields) {
        h[pos++] = char(f.type);
        h[pos++] = char(f.size);
    }
    pos += 4 + 4 * nf + 261;
    for (const auto& f : fields) {
        std::memcpy(&h[pos], f.name.data(), f.name.size());
        pos += f.name.size() + 1;
    }
    for (size_t i = 0; i < nf; ++i, pos += 2) PutLe(h, pos, uint32_t(i + 1), 2);
    std::memcpy(&h[pos], "ascii", 5);
    std::string out = h;
    for (size_t b = 0; b < blocks; ++b) {
        std::string blk(blockSize, '\0');
        size_t first = b * size_t(perBlock), n = std::min(records.size() - first, size_t(perBlock));
        PutLe(blk, 0, b + 1 < blocks ? uint32_t(b + 2) : 0, 2);
        PutLe(blk, 2, uint32_t(b), 2);
        PutLe(blk, 4, uint32_t((int(n) - 1) * rs) & 0xFFFF, 2);
        for (size_t i = 0; i < n; ++i) {
            std::string r = records[first + i];
            r.resize(size_t(rs), '\0');
            std::memcpy(&blk[6 + i * size_t(rs)], r.data(), size_t(rs));
        }
        out += blk;
    }
    return out;
}

// An empty primary index for a key of keyLen bytes; the driver fills it on
// its first change.
inline std::string MiniPx(int keyLen) {
    std::string h(2048, '\0');
    PutLe(h, 0x00, uint32_t(keyLen + 6), 2);
    PutLe(h, 0x02, 2048, 2);
    h[0x04] = 1;
    h[0x05] = 1;
    h[0x20] = 1;
    h[0x39] = 12;
    return h;
}

// The head block of an .MB file, followed by `blocks` (each a multiple of 4 KB).
inline std::string MiniMb(const std::string& blocks) {
    std::string head(4096, '\0');
    head[0] = 0;
    PutLe(head, 1, 1, 2);
    PutLe(head, 3, 1, 2);
    const uint8_t magic[] = {0x82, 0x73, 0x02, 0x00, 0x29};
    std::memcpy(&head[5], magic, sizeof magic);
    return head + blocks;
}

// The 10 bytes after a blob field's leader: pointer, length, modification number.
inline std::string BlobRef(uint32_t ptr, uint32_t len, const std::string& leader, size_t leaderSize) {
    std::string b = leader.substr(0, std::min(leader.size(), leaderSize));
    b.resize(leaderSize + 10, '\0');
    PutLe(b, leaderSize, ptr, 4);
    PutLe(b, leaderSize + 4, len, 4);
    PutLe(b, leaderSize + 8, 1, 2);
    return b;
}

}  // namespace pxtest
