// Helpers for the Paradox tests: pxlib tools compiled at test time (a dumper
// that prints every record the way pxlib reads it, and a writer of tables),
// and the same dump made through this engine, for side-by-side comparison.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/driver.h"
#include "engine/paradox_format.h"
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
        testutil::WriteFileBytes(src, source);
        std::string out;
        int rc = testutil::RunCommand("cc -O1 -o " + exe + " " + src + " -lpx 2>&1", &out);
        if (rc != 0) throw std::runtime_error("cannot build " + name + ": " + out);
    }
    return exe;
}

inline std::string PxlibDump(const std::string& table) {
    std::string exe = BuildTool("pxdump", kDumperSource), out;
    int rc = testutil::RunCommand(exe + " '" + table + "' 2>/dev/null", &out);
    if (rc != 0) return "pxlib failed: " + std::to_string(rc);
    return out;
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

}  // namespace pxtest
