#include "sql/module.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <sys/stat.h>

#include "engine/core/messages.h"
#include "engine/io/journal.h"
#include "engine/table/driver.h"
#include "engine/xbase/dbf_driver.h"
#include "engine/xbase/index_keys.h"
#include "engine/xbase/xbase_expr.h"

namespace vksql {

namespace {

using engine::FieldType;
using engine::RawValue;
using engine::Value;

// ---- names and literals --------------------------------------------------

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// The text of a module argument: a quoted literal loses its quotes.
std::string Dequote(std::string_view arg) {
    while (!arg.empty() && (arg.front() == ' ' || arg.front() == '\t')) arg.remove_prefix(1);
    while (!arg.empty() && (arg.back() == ' ' || arg.back() == '\t')) arg.remove_suffix(1);
    if (arg.size() >= 2 && (arg.front() == '\'' || arg.front() == '"') && arg.back() == arg.front()) {
        char q = arg.front();
        std::string out;
        for (size_t i = 1; i + 1 < arg.size(); ++i) {
            out += arg[i];
            if (arg[i] == q && i + 2 < arg.size() && arg[i + 1] == q) ++i;
        }
        return out;
    }
    return std::string(arg);
}

// ---- columns -------------------------------------------------------------

const char* DeclaredType(FieldType t) {
    if (t == engine::ftBoolean || engine::IsIntegerType(t)) return "INTEGER";
    if (engine::IsNumericType(t)) return "REAL";
    if (engine::IsBinaryType(t)) return "BLOB";
    return "TEXT";  // text, memos, dates and times as ISO text
}

// Constraints handed down from xBestIndex: a field, an operator and the
// right-hand value, checked on the record's raw bytes before any column is
// decoded. SQLite checks every constraint again, so a predicate only has
// to let through every record that can match; it never decides alone.
enum class Op : uint8_t { Eq, Gt, Ge, Lt, Le };

struct Predicate {
    int field = 0;
    Op op = Op::Eq;
    enum Kind : uint8_t { Number, TextEq, Day, Flag } kind = Number;
    bool rhsInt = false;
    int64_t i = 0;
    double d = 0;
    std::string bytes;  // TextEq: the text in the table's code page
};

template <typename T>
bool Compare(T a, T b, Op op) {
    switch (op) {
    case Op::Eq: return a == b;
    case Op::Gt: return a > b;
    case Op::Ge: return a >= b;
    case Op::Lt: return a < b;
    case Op::Le: return a <= b;
    }
    return true;
}

// An index order whose key is one field as it stands (or, for text, in
// capitals): constraints on that field are answered by halving the way
// through the order, and ORDER BY on a number or date field walks it.
//
// The order is read once per statement as the list of slots in key order;
// the keys themselves are taken from the records (the few a halving reads),
// computed as the index computes them, so the halving follows exactly the
// order the index file keeps. An index that lists a slot twice or misses
// one is out of date and is not used: the statement reads every record.
struct Seekable {
    size_t order = 0;              // the driver's order
    std::string name;              // the tag, for the plan's text
    bool paradox = false;          // Paradox: the key is the field's value, blanks first
    bool inSlotOrder = false;      // a keyed Paradox table's primary key: slots lie in key order
                                   // (a secondary index's order is computed from the records)
    bool upper = false;            // key UPPER(FIELD): every letter case of a text lies together
    bool text = false;             // a character key (halving on a prefix of the key)
    bool date = false;
    bool descending = false;       // the order lists its keys from the highest
    int field = 0;
    std::shared_ptr<engine::XbaseExpression> key;  // xBase orders: the key as the index computes it
};

// A key of one record in a Seekable's order, or the key sought.
struct SortKey {
    bool null = false;  // a blank Paradox value: first in the order
    double num = 0;
    std::string text;
};

struct VTab;

// The write transaction of one connection across its tables: the tables
// whose batches it opened, and the decision of a commit shared by several.
struct Group {
    std::vector<VTab*> members;
    std::unique_ptr<engine::SharedCommit> decision;
    bool decided = false;
    void Join(VTab* tab) {
        if (std::find(members.begin(), members.end(), tab) == members.end()) members.push_back(tab);
    }
    // A table's part ended (committed or rolled back); the last one ends
    // the transaction, taking an undecided decision file away.
    void Leave(VTab* tab) {
        members.erase(std::remove(members.begin(), members.end(), tab), members.end());
        if (members.empty()) {
            decision.reset();
            decided = false;
        }
    }
};

struct VTab : sqlite3_vtab {
    std::unique_ptr<engine::TableDriver> driver;
    Group* group = nullptr;  // the connection's
    bool wrote = false;      // the open transaction wrote to this table
    bool prepared = false;   // its batch is prepared for a shared commit
    std::string path;
    std::vector<engine::FieldDef> fields;
    bool scanInPieces = false;  // the driver reads slot ranges without walking from the start
    // Small tables are read once per statement and kept: the inner side of
    // a join scans them again for every row of the outer side. A cursor
    // keeps the snapshot it started on; a write or a new statement drops it.
    struct Snapshot {
        std::vector<uint32_t> slots;
        std::vector<uint8_t> records;
    };
    std::shared_ptr<const Snapshot> snapshot;
    // Hidden columns after the fields: the field each one gives the stored
    // digits of.
    std::vector<int> companionOf;
    // Per field: the Seekable that covers it, or -1.
    std::vector<int> seekOf;
    std::vector<Seekable> seeks;
    // Per Seekable: its slots in ascending key order, read once per
    // statement (null when the order cannot be used; `read` says whether
    // it was tried).
    struct InOrder {
        bool read = false;
        std::shared_ptr<const std::vector<uint32_t>> slots;
        // Keys read while halving, by slot: every search of the statement
        // passes the same places near the middle (the inner side of a join
        // halves once for each row of the outer side).
        std::unordered_map<uint32_t, SortKey> keys;
    };
    std::vector<InOrder> inOrder;
    // The files an order was last found sound in (read whole: each record
    // once), by size and time of change: while they are the same, an
    // equality is sought by descending the index instead of reading it.
    std::vector<std::string> stateFiles;  // the table and its index files
    std::vector<std::string> soundIn;     // per Seekable: the state it was found sound in (empty: not yet)
    std::optional<std::string> stateNow;  // FileState, once per statement
    const std::string& StateNow() {
        if (!stateNow) stateNow = FileState();
        return *stateNow;
    }
    std::string FileState() const {
        std::string s;
        for (const std::string& f : stateFiles) {
            struct stat st{};
            if (::stat(f.c_str(), &st) != 0) return {};
            s += std::to_string(st.st_size) + ':' + std::to_string(st.st_mtim.tv_sec) + '.' +
                 std::to_string(st.st_mtim.tv_nsec) + ':' + std::to_string(st.st_ino) + ';';
        }
        return s;
    }
    // Drops what was read for the last statement: another program, or this
    // statement's writes, may have changed the records and the indexes.
    size_t descents = 0;  // equalities sought by descent in this statement
    void Forget() {
        descents = 0;
        stateNow.reset();
        snapshot.reset();
        for (InOrder& o : inOrder) o = {};
    }
    // Keyed Paradox tables keep their records in key order: a write moves
    // the records after the one it adds, removes or re-keys to other slots.
    // The rowids a statement read are the slots as they were when its
    // cursors opened; its writes find each record where it is now by
    // following the moves made since.
    struct Shift {
        enum Kind : uint8_t { Insert, Remove, Move } kind;
        uint32_t from = 0, to = 0;
    };
    std::vector<Shift> shifts;  // the moves of the open transaction
    size_t shiftsRead = 0;      // how many had been made when the statement's cursors opened
    // The slot now of the record a rowid named; throws when it is gone.
    uint32_t SlotNow(sqlite3_int64 rowid) const {
        if (rowid < 1 || rowid > sqlite3_int64(UINT32_MAX)) throw engine::Error(engine::kRecordDeleted);
        uint32_t slot = uint32_t(rowid - 1);
        for (size_t k = shiftsRead; k < shifts.size(); ++k) {
            const Shift& m = shifts[k];
            if (m.kind != Shift::Insert) {
                if (slot == m.from) {
                    if (m.kind == Shift::Remove) throw engine::Error(engine::kRecordDeleted);
                    slot = m.to;
                    continue;
                }
                if (slot > m.from) --slot;
            }
            if (m.kind != Shift::Remove && slot >= m.to) ++slot;
        }
        return slot;
    }
    void Moved(Shift::Kind kind, uint32_t from, uint32_t to) {
        if (driver->StableSlots() || (kind == Shift::Move && from == to)) return;
        shifts.push_back({kind, from, to});
    }
    // A write of the open transaction failed: its statement's other writes
    // cannot be taken back alone, so the transaction does not commit.
    bool failed = false;
};

constexpr uint32_t kSnapshotRecords = 1024;

struct Cursor : sqlite3_vtab_cursor {
    VTab* tab = nullptr;
    std::vector<Predicate> preds;
    size_t recSize = 0;
    // Records read ahead: their slots and bytes.
    std::vector<uint32_t> slots;
    std::vector<uint8_t> records;
    size_t pos = 0;
    uint32_t nextSlot = 0, endSlot = 0;
    // For drivers read record by record: the matching slots, found up front.
    bool bySlot = false;
    bool checkOnRead = false;  // the slots found are candidates: each record is checked as it is read
    std::vector<uint32_t> found;
    size_t foundPos = 0;
    std::vector<uint8_t> one;
    // For small tables: the snapshot and the indexes of the matching records in it.
    std::shared_ptr<const VTab::Snapshot> snapshot;
    std::vector<uint32_t> hits;
    size_t hitPos = 0;
    std::string utf8;  // scratch for text columns
    bool eof = true;

    bool Passes(const uint8_t* rec) const {
        engine::TableDriver& d = *tab->driver;
        for (const Predicate& p : preds) {
            if (p.kind == Predicate::TextEq) {
                if (!d.TextEquals(rec, p.field, p.bytes)) return false;
                continue;
            }
            RawValue r;
            d.GetRaw(rec, p.field, r);
            if (r.kind == Value::Null) return false;  // NULL compares to nothing
            switch (p.kind) {
            case Predicate::Number:
                if (r.kind == Value::Int) {
                    if (p.rhsInt ? !Compare<int64_t>(r.i, p.i, p.op) : !Compare<double>(double(r.i), p.d, p.op))
                        return false;
                } else if (r.kind == Value::Float) {
                    if (!Compare<double>(r.d, p.rhsInt ? double(p.i) : p.d, p.op)) return false;
                }
                break;
            case Predicate::Day:
                if (r.kind == Value::Date && !Compare<int64_t>(r.i, p.i, p.op)) return false;
                break;
            case Predicate::Flag:
                if (r.kind == Value::Bool && !Compare<int64_t>(r.b ? 1 : 0, p.i, p.op)) return false;
                break;
            default: break;
            }
        }
        return true;
    }

    void ReadAhead() {
        slots.clear();
        records.clear();
        pos = 0;
        // A piece is as many slots as the driver reads in one go (about a
        // megabyte): every record it reads is looked at once, however many
        // of them match.
        const uint32_t span = uint32_t(std::max<size_t>(1, (size_t(1) << 20) / std::max<size_t>(1, recSize)));
        while (slots.empty() && nextSlot < endSlot) {
            const uint32_t last = endSlot - nextSlot > span ? nextSlot + span : endSlot;
            tab->driver->ScanRange(nextSlot, last, [&](uint32_t slot, const uint8_t* rec) {
                if (Passes(rec)) {
                    slots.push_back(slot);
                    records.insert(records.end(), rec, rec + recSize);
                }
                return true;
            });
            nextSlot = last;
        }
    }

    // For drivers read record by record: every matching slot, up front.
    void Find() {
        found.clear();
        foundPos = 0;
        one.assign(recSize, 0);
        tab->driver->Scan([&](uint32_t slot, const uint8_t* rec) {
            if (slot >= endSlot) return false;
            if (Passes(rec)) found.push_back(slot);
            return true;
        });
    }

    const uint8_t* Current() const {
        if (snapshot) return snapshot->records.data() + size_t(hits[hitPos]) * recSize;
        return bySlot ? one.data() : records.data() + pos * recSize;
    }
    uint32_t CurrentSlot() const {
        if (snapshot) return snapshot->slots[hits[hitPos]];
        return bySlot ? found[foundPos] : slots[pos];
    }

    void Advance(bool first) {
        if (snapshot) {
            if (!first) ++hitPos;
            eof = hitPos >= hits.size();
            return;
        }
        if (bySlot) {
            if (!first) ++foundPos;
            while (foundPos < found.size() && (!tab->driver->ReadRecord(found[foundPos], one.data()) ||
                                               (checkOnRead && !Passes(one.data()))))
                ++foundPos;
            eof = foundPos >= found.size();
            return;
        }
        if (!first) ++pos;
        if (pos >= slots.size()) ReadAhead();
        eof = slots.empty();
    }
};

int Fail(sqlite3_vtab* vt, const std::string& message) {
    sqlite3_free(vt->zErrMsg);
    vt->zErrMsg = sqlite3_mprintf("%s", message.c_str());
    return SQLITE_ERROR;
}

// ---- index orders ---------------------------------------------------------

// An expression with blanks taken out and letters in capitals.
std::string Squeezed(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == ' ' || c == '\t') continue;
        out += (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
    }
    return out;
}

// The orders that cover a field alone: xBase keys FIELD (text, numbers,
// dates) and UPPER(FIELD) (text) without a FOR clause, and the primary key
// of a keyed Paradox table on its first field when that holds a number or
// a date (Paradox orders its text by the table's sort order, not by bytes).
void FindSeekables(VTab& tab) {
    engine::TableDriver& d = *tab.driver;
    tab.seekOf.assign(tab.fields.size(), -1);
    std::vector<engine::TableOrder> orders;
    try {
        orders = d.Orders();
    } catch (const std::exception&) {
        return;
    }
    const std::string ext = Lower(tab.path.substr(std::min(tab.path.size(), tab.path.rfind('.'))));
    auto orderable = [](FieldType t) {
        return engine::IsNumericType(t) || t == engine::ftDate;
    };
    if (ext == ".db") {
        // Paradox keeps numbers and dates in an encoding whose bytes sort as
        // the values do, blanks first; BCD and text are left out.
        auto sortable = [&](size_t f) {
            return orderable(tab.fields[f].Type) && tab.fields[f].StoredType.rfind("#", 0) != 0;
        };
        for (size_t o = 0; o < orders.size(); ++o) {
            const std::string& key = orders[o].KeyExpression;
            const bool primary = o == 0 && orders[o].Name == "Primary key";
            for (size_t f = 0; f < tab.fields.size() && tab.seekOf.size() == tab.fields.size(); ++f) {
                const std::string& name = tab.fields[f].Name;
                // The primary key orders by its first field first; a
                // secondary index is used when it has this field alone.
                const bool covers = primary ? f == 0 && key.compare(0, name.size(), name) == 0 &&
                                                  (key.size() == name.size() || key[name.size()] == ',')
                                            : key == name;
                if (!covers || !sortable(f) || tab.seekOf[f] >= 0) continue;
                Seekable s;
                s.order = o;
                s.name = primary ? "primary key" : orders[o].Name;
                s.paradox = true;
                s.inSlotOrder = primary;
                s.date = tab.fields[f].Type == engine::ftDate;
                s.field = int(f);
                tab.seekOf[f] = int(tab.seeks.size());
                tab.seeks.push_back(std::move(s));
            }
        }
        tab.inOrder.resize(tab.seeks.size());
        tab.soundIn.resize(tab.seeks.size());
        return;
    }
    if (ext != ".dbf") return;
    {
        auto slash = tab.path.rfind('/');
        const std::string dir = slash == std::string::npos ? std::string() : tab.path.substr(0, slash + 1);
        tab.stateFiles = {tab.path};
        for (const engine::TableOrder& o : orders) {
            const std::string f = !o.IndexFile.empty() && o.IndexFile.front() == '/' ? o.IndexFile : dir + o.IndexFile;
            if (std::find(tab.stateFiles.begin(), tab.stateFiles.end(), f) == tab.stateFiles.end())
                tab.stateFiles.push_back(f);
        }
    }
    const std::vector<engine::XbaseField> xfields = engine::XbaseFieldsOf(d);
    auto slash = tab.path.rfind('/');
    std::string alias = tab.path.substr(slash == std::string::npos ? 0 : slash + 1);
    alias.erase(alias.rfind('.'));
    for (size_t o = 0; o < orders.size(); ++o) {
        if (!orders[o].ForExpression.empty()) continue;
        const std::string key = Squeezed(orders[o].KeyExpression);
        for (size_t f = 0; f < tab.fields.size(); ++f) {
            const FieldType t = tab.fields[f].Type;
            // A null (Visual FoxPro) has a key of its own before all others,
            // which no value of the field gives.
            if (tab.fields[f].Nullable) continue;
            const std::string name = Squeezed(tab.fields[f].Name);
            const bool plain = key == name && (t == engine::ftString || orderable(t));
            const bool upper = key == "UPPER(" + name + ")" && t == engine::ftString;
            if (!plain && !upper) continue;
            // A plain key is kept over one in capitals: it finds the text itself.
            if (tab.seekOf[f] >= 0 && (upper || !tab.seeks[size_t(tab.seekOf[f])].upper)) continue;
            Seekable s;
            s.order = o;
            s.name = orders[o].Name;
            s.upper = upper;
            s.text = t == engine::ftString;
            s.date = t == engine::ftDate;
            s.descending = orders[o].Descending;
            s.field = int(f);
            try {
                auto e = std::make_shared<engine::XbaseExpression>(
                    engine::XbaseExpression::Parse(orders[o].KeyExpression, xfields, alias, d.Codepage()));
                const auto want = s.text ? engine::XbaseValue::Character
                                  : s.date ? engine::XbaseValue::Date
                                           : engine::XbaseValue::Numeric;
                if (e->ResultType() != want) continue;
                s.key = std::move(e);
            } catch (const std::exception&) {
                continue;
            }
            if (tab.seekOf[f] >= 0) {
                tab.seeks[size_t(tab.seekOf[f])] = std::move(s);
            } else {
                tab.seekOf[f] = int(tab.seeks.size());
                tab.seeks.push_back(std::move(s));
            }
        }
    }
    tab.inOrder.resize(tab.seeks.size());
    tab.soundIn.resize(tab.seeks.size());
}

// ---- connecting ----------------------------------------------------------

int Connect(sqlite3* db, void* aux, int argc, const char* const* argv, sqlite3_vtab** out, char** err) {
    if (argc < 4) {
        *err = sqlite3_mprintf("%s takes the path of a table file: USING %s('file.dbf')", kModuleName, kModuleName);
        return SQLITE_ERROR;
    }
    engine::OpenOptions options;
    for (int k = 4; k < argc; ++k) {
        std::string a = Dequote(argv[k]);
        if (a.rfind("encoding=", 0) == 0) {
            int cp = 0;
            std::string_view n = std::string_view(a).substr(9);
            auto r = std::from_chars(n.data(), n.data() + n.size(), cp);
            if (r.ec != std::errc() || r.ptr != n.data() + n.size() || !engine::CodePage::Supported(cp)) {
                *err = sqlite3_mprintf("unknown code page '%s'", std::string(n).c_str());
                return SQLITE_ERROR;
            }
            options.CodePage = cp;
        } else if (a.rfind("index=", 0) == 0 && a.size() > 6) {
            options.Indexes.push_back(a.substr(6));
        } else {
            *err = sqlite3_mprintf("unknown argument '%s' (encoding=NUMBER and index=FILE are known)", a.c_str());
            return SQLITE_ERROR;
        }
    }
    auto tab = std::make_unique<VTab>();
    tab->group = static_cast<Group*>(aux);
    tab->path = Dequote(argv[3]);
    try {
        struct stat st{};
        if (::stat(tab->path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            throw engine::Error("Cannot open " + tab->path + ": not a table file");
        auto slash = tab->path.rfind('/');
        std::string dir = slash == std::string::npos ? std::string() : tab->path.substr(0, slash + 1);
        std::string file = slash == std::string::npos ? tab->path : tab->path.substr(slash + 1);
        for (std::string& index : options.Indexes)
            if (index.front() != '/') index = dir + index;  // beside the table
        tab->driver = engine::OpenDriver(dir, file, options);
    } catch (const std::exception& e) {
        *err = sqlite3_mprintf("%s", e.what());
        return SQLITE_ERROR;
    }
    tab->fields = tab->driver->Fields();
    std::string ext = Lower(tab->path.substr(std::min(tab->path.size(), tab->path.rfind('.'))));
    tab->scanInPieces = ext == ".dbf";
    FindSeekables(*tab);
    // Column names unique without regard to case, as SQLite wants them.
    std::vector<std::string> seen, columns;
    std::string schema = "CREATE TABLE x(";
    for (size_t i = 0; i < tab->fields.size(); ++i) {
        std::string name = tab->fields[i].Name.empty() ? "F" + std::to_string(i + 1) : tab->fields[i].Name;
        std::string unique = name;
        for (int n = 2; std::find(seen.begin(), seen.end(), Lower(unique)) != seen.end(); ++n)
            unique = name + "_" + std::to_string(n);
        seen.push_back(Lower(unique));
        columns.push_back(unique);
        if (i) schema += ", ";
        schema += QuoteIdentifier(unique);
        schema += ' ';
        schema += DeclaredType(tab->fields[i].Type);
    }
    // A table without fields still has its records (COUNT(*) counts them);
    // SQLite wants a column, so it gets a hidden one that is always NULL.
    if (tab->fields.empty()) schema += "\"no fields\" HIDDEN";
    // Each REAL column has a hidden companion NAME_text: the number as the
    // file stores its digits ("12.50" where the column gives 12.5), for
    // printing and text comparisons. SELECT * leaves it out.
    for (size_t i = 0; i < tab->fields.size(); ++i) {
        if (std::string_view(DeclaredType(tab->fields[i].Type)) != "REAL") continue;
        const std::string& base = columns[i];
        std::string name = base + "_text";
        for (int n = 2; std::find(seen.begin(), seen.end(), Lower(name)) != seen.end(); ++n)
            name = base + "_text_" + std::to_string(n);
        seen.push_back(Lower(name));
        schema += ", " + QuoteIdentifier(name) + " TEXT HIDDEN";
        tab->companionOf.push_back(int(i));
    }
    schema += ")";
    int rc = sqlite3_declare_vtab(db, schema.c_str());
    if (rc != SQLITE_OK) {
        *err = sqlite3_mprintf("%s", sqlite3_errmsg(db));
        return rc;
    }
    *out = tab.release();
    return SQLITE_OK;
}

int Disconnect(sqlite3_vtab* vt) {
    VTab* tab = static_cast<VTab*>(vt);
    tab->driver->RollbackBatch();  // a transaction left open ends with its table
    if (tab->group) tab->group->Leave(tab);
    delete tab;
    return SQLITE_OK;
}

// ---- planning ------------------------------------------------------------

// idxNum: the field whose Seekable answers the statement, plus one (0: the
// records are read in slot order), in bits 0-11; bit 12: the rows come in
// that order (ORDER BY consumed); bit 13: descending.
// idxStr: a text for EXPLAIN QUERY PLAN ending in '|', then one entry per
// constraint handed down, in argv order: the operator (= > G < L), the
// column, a semicolon.
constexpr int kFieldMask = 0xFFF;
constexpr int kOrdered = 1 << 12;
constexpr int kDescending = 1 << 13;

int BestIndex(sqlite3_vtab* vt, sqlite3_index_info* info) {
    VTab* tab = static_cast<VTab*>(vt);
    double rows = std::max<double>(1, tab->driver->SlotCount());
    std::string ops;
    int handed = 0;
    const double slots = rows;
    int eqSeek = -1, rangeSeek = -1;  // fields with a constraint a Seekable answers
    std::vector<int> constrained;     // fields with a constraint handed down
    for (int k = 0; k < info->nConstraint; ++k) {
        const auto& c = info->aConstraint[k];
        if (!c.usable || c.iColumn < 0 || size_t(c.iColumn) >= tab->fields.size()) continue;
        char op = 0;
        switch (c.op) {
        case SQLITE_INDEX_CONSTRAINT_EQ: op = '='; break;
        case SQLITE_INDEX_CONSTRAINT_GT: op = '>'; break;
        case SQLITE_INDEX_CONSTRAINT_GE: op = 'G'; break;
        case SQLITE_INDEX_CONSTRAINT_LT: op = '<'; break;
        case SQLITE_INDEX_CONSTRAINT_LE: op = 'L'; break;
        default: continue;
        }
        if (ops.size() >= 200) break;
        FieldType t = tab->fields[size_t(c.iColumn)].Type;
        // Text is looked for byte for byte: only under SQLite's own BINARY
        // collation (COLLATE NOCASE and the like are SQLite's to apply).
        const char* coll = sqlite3_vtab_collation(info, k);
        bool binary = !coll || sqlite3_stricmp(coll, "BINARY") == 0;
        bool pushable = engine::IsNumericType(t) || t == engine::ftDate || t == engine::ftBoolean ||
                        (t == engine::ftString && op == '=' && binary);
        if (!pushable) continue;
        ops += op;
        ops += std::to_string(c.iColumn);
        ops += ';';
        info->aConstraintUsage[k].argvIndex = ++handed;
        info->aConstraintUsage[k].omit = 0;  // SQLite checks again: the predicates only narrow
        rows = std::max(1.0, rows / (op == '=' ? 10 : 3));
        constrained.push_back(c.iColumn);
        if (const int sk = tab->seekOf[size_t(c.iColumn)]; sk >= 0) {
            const Seekable& s = tab->seeks[size_t(sk)];
            // An order read from an index file (or computed from the
            // records) costs a walk over all its keys once per statement,
            // more than reading the records: worth it for the inner side of
            // a join, whose value is not known when planning, not for one
            // value. A keyed Paradox table's records lie in key order.
            // An xBase order is descended to one value: a few pages, worth it for any value.
            sqlite3_value* known = nullptr;
            const bool descends = !s.paradox && !s.descending && op == '=';
            if (!s.inSlotOrder && !descends && sqlite3_vtab_rhs_value(info, k, &known) == SQLITE_OK) continue;
            if (s.paradox && !s.inSlotOrder && op != '=') continue;
            if (op == '=') {
                if (eqSeek < 0) eqSeek = c.iColumn;
            } else if (rangeSeek < 0) {
                rangeSeek = c.iColumn;
            }
        }
    }
    // ORDER BY one number or date field that a Seekable covers: its order
    // is SQLite's (blanks, NULL to SQLite, come first; the cursor puts
    // them there). Text keys are left to SQLite's sort: an index orders the
    // bytes of the table's code page, blank-padded, which is not the order
    // of their UTF-8.
    int orderField = -1;
    bool desc = false;
    if (info->nOrderBy == 1) {
        const int col = info->aOrderBy[0].iColumn;
        const Seekable* s = col >= 0 && size_t(col) < tab->fields.size() && tab->seekOf[size_t(col)] >= 0
                                ? &tab->seeks[size_t(tab->seekOf[size_t(col)])]
                                : nullptr;
        // Walking an xBase order reads the records where they lie, one by
        // one: not worth it when a constraint on another field leaves only
        // some of them (SQLite sorts those few).
        const bool othersNarrow =
            std::any_of(constrained.begin(), constrained.end(), [&](int f) { return f != col; });
        if (s && !s->text && !(s->paradox && !s->inSlotOrder) && (s->inSlotOrder || !othersNarrow)) {
            orderField = col;
            desc = info->aOrderBy[0].desc != 0;
        }
    }
    int seekField = eqSeek >= 0 ? eqSeek : orderField >= 0 ? orderField : rangeSeek;
    const bool ordered = orderField >= 0 && orderField == seekField;
    std::string shown;
    // A unit of cost is about a record read in a scan. A small table is
    // read once per statement and kept in memory: the inner side of a join
    // looks at its records there, for the price of the call (some twenty
    // records' worth: for a handful of outer rows, reading a big inner
    // table again each time is cheaper than calling a small one a million times).
    double cost = slots <= kSnapshotRecords ? 20 + slots / 20 + rows : slots + rows;
    if (seekField >= 0) {
        const Seekable& s = tab->seeks[size_t(tab->seekOf[size_t(seekField)])];
        shown = std::string(ordered ? "order by " : "seek ") + tab->fields[size_t(seekField)].Name +
                (ordered && desc ? " desc" : "") + " through " + s.name;
        if (seekField == eqSeek) rows = std::max(1.0, slots / 1000);
        // A few records read to halve the way, then the rows themselves,
        // each read where it lies.
        cost = 20 * std::log2(slots + 1) + 4 * rows;
        if (s.paradox && !s.inSlotOrder) cost += 0.3 * slots;  // the order computed, once per statement
        info->idxNum = (seekField + 1) | (ordered ? kOrdered : 0) | (ordered && desc ? kDescending : 0);
        if (ordered) info->orderByConsumed = 1;
    }
    // A constraint saves decoding: fewer rows reach SQLite.
    info->estimatedRows = sqlite3_int64(rows);
    info->estimatedCost = cost;
    if (!ops.empty() || !shown.empty()) {
        info->idxStr = sqlite3_mprintf("%s|%s", shown.c_str(), ops.c_str());
        info->needToFreeIdxStr = 1;
    }
    return SQLITE_OK;
}

// ---- reading -------------------------------------------------------------

int Open(sqlite3_vtab* vt, sqlite3_vtab_cursor** out) {
    try {
        // Once per statement: another program may have appended records.
        VTab* tab = static_cast<VTab*>(vt);
        tab->driver->Refresh();
        tab->Forget();
        tab->shiftsRead = tab->shifts.size();
    } catch (const std::exception& e) {
        return Fail(vt, e.what());
    }
    auto* c = new Cursor;
    c->tab = static_cast<VTab*>(vt);
    c->recSize = c->tab->driver->RecordSize();
    *out = c;
    return SQLITE_OK;
}

int Close(sqlite3_vtab_cursor* cur) {
    delete static_cast<Cursor*>(cur);
    return SQLITE_OK;
}

// The predicate for a constraint, or false when the value's kind does not
// let the raw bytes decide (SQLite then checks it alone).
bool MakePredicate(const VTab& tab, int field, char op, sqlite3_value* v, Predicate& p) {
    p.field = field;
    p.op = op == '=' ? Op::Eq : op == '>' ? Op::Gt : op == 'G' ? Op::Ge : op == '<' ? Op::Lt : Op::Le;
    FieldType t = tab.fields[size_t(field)].Type;
    int vt = sqlite3_value_type(v);
    if (engine::IsNumericType(t) || t == engine::ftBoolean) {
        if (vt == SQLITE_INTEGER) {
            p.rhsInt = true;
            p.i = sqlite3_value_int64(v);
        } else if (vt == SQLITE_FLOAT) {
            p.d = sqlite3_value_double(v);
            if (std::isnan(p.d)) return false;
        } else {
            return false;
        }
        if (t == engine::ftBoolean) {
            if (!p.rhsInt) return false;
            p.kind = Predicate::Flag;
        }
        return true;
    }
    if (vt != SQLITE_TEXT) return false;
    std::string_view text(reinterpret_cast<const char*>(sqlite3_value_text(v)), size_t(sqlite3_value_bytes(v)));
    if (t == engine::ftDate) {
        int32_t day;
        if (!engine::ParseIsoDate(text, day)) return false;  // partial forms compare as text
        p.kind = Predicate::Day;
        p.i = day;
        return true;
    }
    if (t == engine::ftString && p.op == Op::Eq) {
        // Only a text that comes back unchanged from the table's code page
        // can be looked for in its bytes.
        const engine::CodePage& cp = tab.driver->Codepage();
        bool ascii = cp.SingleByte() || cp.Number() == 65001;
        for (size_t k = 0; ascii && k < text.size(); ++k) ascii = uint8_t(text[k]) < 0x80 && text[k] != 0;
        if (ascii) {  // the same bytes in the table (the inner side of a join asks this for every row)
            p.bytes.assign(text);
            p.kind = Predicate::TextEq;
            return true;
        }
        if (!cp.Convertible() || text.find('\0') != std::string_view::npos) return false;
        if (!cp.FromUtf8(text, p.bytes) || cp.ToUtf8(p.bytes) != text) return false;
        if (text.find("\xEF\xBF\xBD") != std::string_view::npos) return false;
        p.kind = Predicate::TextEq;
        return true;
    }
    return false;
}

// ---- seeking ---------------------------------------------------------------

// A record of the table as an xBase key expression sees it, holding only
// the value sought in its field (blank-padded as a stored one).
class SoughtRecord : public engine::XbaseRecord {
public:
    SoughtRecord(int field, std::string bytes) : field_(field), value_(engine::XbaseValue::Char(std::move(bytes))) {}
    SoughtRecord(int field, engine::XbaseValue value) : field_(field), value_(std::move(value)) {}
    engine::XbaseValue Field(int index) const override {
        return index == field_ ? value_ : engine::XbaseValue::Char(std::string());
    }
    bool Deleted() const override { return false; }
    uint32_t RecNo() const override { return 0; }

private:
    int field_;
    engine::XbaseValue value_;
};

// For `field = value` on an xBase order: the slots the index lists under
// the key of that value, found by descending its tree (the pages on one
// path and the leaves after it). False when the order cannot be descended
// (the caller reads the whole order then). The slots are candidates: each
// record is checked as it is read.
constexpr size_t kDescentsPerStatement = 32;

bool DescendToEqual(Cursor& c, int field) {
    VTab& tab = *c.tab;
    const size_t seek = size_t(tab.seekOf[size_t(field)]);
    const Seekable& s = tab.seeks[seek];
    if (s.paradox || s.descending) return false;
    // Only an order found sound (each record once) in the files as they are
    // now: one that misses records written behind its back is not descended.
    if (seek >= tab.soundIn.size() || tab.soundIn[seek].empty() || tab.soundIn[seek] != tab.StateNow()) return false;
    // The inner side of a join seeks once for each outer row: past a few
    // dozen descents the order read once and halved in memory is cheaper.
    if (tab.inOrder[seek].read || ++tab.descents > kDescentsPerStatement) return false;
    auto* dbf = dynamic_cast<engine::dbf::DbfDriver*>(tab.driver.get());
    if (!dbf) return false;
    const Predicate* eq = nullptr;
    for (const Predicate& p : c.preds) {
        if (p.field != field) continue;
        if (p.op != Op::Eq || eq) return false;  // ranges and a second value: through the whole order
        eq = &p;
    }
    if (!eq) return false;
    std::optional<SoughtRecord> sought;
    if (eq->kind == Predicate::TextEq) {
        const int width = tab.fields[size_t(field)].Width;
        c.found.clear();
        if (width <= 0 || eq->bytes.size() > size_t(width)) return true;  // no record holds it
        std::string padded = eq->bytes;
        padded.resize(size_t(width), ' ');
        sought.emplace(field, std::move(padded));
    } else if (eq->kind == Predicate::Number) {
        if (eq->rhsInt && (eq->i > (int64_t(1) << 53) || eq->i < -(int64_t(1) << 53))) return false;
        sought.emplace(field, engine::XbaseValue::Num(eq->rhsInt ? double(eq->i) : eq->d));
    } else if (eq->kind == Predicate::Day) {
        sought.emplace(field, engine::XbaseValue::Dat(int32_t(eq->i)));
    } else {
        return false;
    }
    std::vector<uint32_t> slots;
    try {
        if (!dbf->ForEachEqualInOrder(s.order, *sought, [&](uint32_t slot) {
                slots.push_back(slot);
                return true;
            }))
            return false;
    } catch (const std::exception&) {
        return false;  // a damaged or busy index: the statement reads the records instead
    }
    std::sort(slots.begin(), slots.end());
    slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
    c.found = std::move(slots);
    return true;
}

constexpr size_t kKeyPrefix = 100;  // no index format keeps longer keys in full

int CompareKeys(const SortKey& a, const SortKey& b, bool text) {
    if (a.null != b.null) return a.null ? -1 : 1;
    if (a.null) return 0;
    if (text) {
        int c = std::string_view(a.text).substr(0, b.text.size()).compare(b.text);
        return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    return a.num < b.num ? -1 : a.num > b.num ? 1 : 0;
}

// Reads the records of one Seekable's order by their place in it.
class OrderReader {
public:
    OrderReader(VTab& tab, const Seekable& s, std::unordered_map<uint32_t, SortKey>& keys)
        : tab_(tab), s_(s), keys_(keys), record_(*tab.driver), buf_(tab.driver->RecordSize()) {}

    // The key of the record in `slot` as the order sorts it.
    SortKey KeyOf(uint32_t slot) {
        SortKey k;
        if (s_.paradox) {
            if (!tab_.driver->ReadRecord(slot, buf_.data())) throw Stale();
            RawValue r;
            tab_.driver->GetRaw(buf_.data(), s_.field, r);
            k.null = r.kind == Value::Null;
            k.num = r.kind == Value::Float ? r.d : double(r.i);
            return k;
        }
        if (!record_.Read(slot)) throw Stale();
        engine::XbaseValue v = s_.key->Evaluate(record_);
        if (s_.text) k.text = std::move(v.s);
        else k.num = s_.date ? double(v.day) : v.n;
        return k;
    }

    // The key sought by a predicate on the field; false when no record can
    // hold it (a text longer than the field).
    bool Sought(const Predicate& p, SortKey& k) const {
        if (p.kind == Predicate::TextEq) {
            const int width = tab_.fields[size_t(s_.field)].Width;
            if (width <= 0 || p.bytes.size() > size_t(width)) return false;
            std::string padded = p.bytes;
            padded.resize(size_t(width), ' ');
            k.text = s_.key->Evaluate(SoughtRecord(s_.field, std::move(padded))).s;
            if (k.text.size() > kKeyPrefix) k.text.resize(kKeyPrefix);
            return true;
        }
        k.num = p.kind == Predicate::Number && !p.rhsInt ? p.d : double(p.i);
        return true;
    }

    // The first place in `order` whose key is not below k (or, with
    // `after`, above it).
    size_t Bound(const std::vector<uint32_t>& order, const SortKey& k, bool after) {
        constexpr size_t kKept = 1 << 16;
        size_t lo = 0, hi = order.size();
        while (lo < hi) {
            size_t mid = lo + (hi - lo) / 2;
            const uint32_t slot = order[mid];
            int c;
            if (auto it = keys_.find(slot); it != keys_.end()) {
                c = CompareKeys(it->second, k, s_.text);
            } else {
                SortKey key = KeyOf(slot);
                c = CompareKeys(key, k, s_.text);
                if (keys_.size() < kKept) keys_.emplace(slot, std::move(key));
            }
            if (c < 0 || (after && c == 0)) lo = mid + 1;
            else hi = mid;
        }
        return lo;
    }

    // The key the order gives a blank value.
    SortKey Blank() const {
        SortKey k;
        k.null = s_.paradox;
        return k;
    }

    struct Stale {};

private:
    VTab& tab_;
    const Seekable& s_;
    std::unordered_map<uint32_t, SortKey>& keys_;
    engine::DriverRecord record_;
    std::vector<uint8_t> buf_;
};

// The slots of a Seekable's order, lowest key first; null when the index
// cannot be followed (damaged, or not holding each record exactly once).
std::shared_ptr<const std::vector<uint32_t>> SlotsInOrder(VTab& tab, size_t seek) {
    VTab::InOrder& cached = tab.inOrder[seek];
    if (cached.read) return cached.slots;
    cached.read = true;
    const std::string state = tab.FileState();
    const Seekable& s = tab.seeks[seek];
    const uint32_t n = tab.driver->SlotCount();
    auto slots = std::make_shared<std::vector<uint32_t>>();
    slots->reserve(n);
    if (s.inSlotOrder) {
        for (uint32_t k = 0; k < n; ++k) slots->push_back(k);
    } else {
        std::vector<bool> seen(n, false);
        bool sound = true;
        try {
            tab.driver->ForEachInOrder(s.order, [&](uint32_t slot) {
                if (slot >= n || seen[slot]) {
                    sound = false;
                    return false;
                }
                seen[slot] = true;
                slots->push_back(slot);
                return true;
            });
        } catch (const std::exception&) {
            sound = false;
        }
        if (!sound || slots->size() != n) {
            tab.soundIn[seek].clear();
            return nullptr;
        }
        if (s.descending) std::reverse(slots->begin(), slots->end());
        if (state == tab.FileState()) tab.soundIn[seek] = state;
    }
    cached.slots = std::move(slots);
    return cached.slots;
}

// Fills the cursor's slot list through the Seekable of `field`: the places
// the predicates on the field leave, in key order when `ordered` (blank
// values, NULL to SQLite, first; last when descending). False when the
// order cannot be used.
bool SeekSlots(Cursor& c, int field, bool ordered, bool desc) {
    VTab& tab = *c.tab;
    const size_t seek = size_t(tab.seekOf[size_t(field)]);
    auto order = SlotsInOrder(tab, seek);
    if (!order) return false;
    const Seekable& s = tab.seeks[seek];
    OrderReader reader(tab, s, tab.inOrder[seek].keys);
    size_t begin = 0, end = order->size();
    try {
        for (const Predicate& p : c.preds) {
            if (p.field != field || begin >= end) continue;
            if (p.kind == Predicate::Number && p.rhsInt && (p.i > (int64_t(1) << 53) || p.i < -(int64_t(1) << 53)))
                continue;  // not exact as a key: the predicate alone decides
            SortKey k;
            if (!reader.Sought(p, k)) {
                begin = end;
                break;
            }
            switch (p.op) {
            case Op::Eq:
                begin = std::max(begin, reader.Bound(*order, k, false));
                end = std::min(end, reader.Bound(*order, k, true));
                break;
            case Op::Gt: begin = std::max(begin, reader.Bound(*order, k, true)); break;
            case Op::Ge: begin = std::max(begin, reader.Bound(*order, k, false)); break;
            case Op::Lt: end = std::min(end, reader.Bound(*order, k, false)); break;
            case Op::Le: end = std::min(end, reader.Bound(*order, k, true)); break;
            }
        }
        c.found.clear();
        if (begin >= end) return true;
        std::vector<uint32_t> blanks;  // records whose field is NULL to SQLite
        if (ordered) {
            // Blank values lie among the keys a blank gives (xBase: the
            // zeros, the empty date); a number that is zero stays there.
            const SortKey blank = reader.Blank();
            const size_t z0 = std::max(begin, reader.Bound(*order, blank, false));
            const size_t z1 = std::min(end, reader.Bound(*order, blank, true));
            std::vector<uint8_t> buf(tab.driver->RecordSize());
            for (size_t k = z0; k < z1; ++k) {
                if (!tab.driver->ReadRecord((*order)[k], buf.data())) continue;
                RawValue r;
                tab.driver->GetRaw(buf.data(), field, r);
                if (r.kind == Value::Null) blanks.push_back((*order)[k]);
            }
        }
        std::vector<uint32_t> sortedBlanks = blanks;
        std::sort(sortedBlanks.begin(), sortedBlanks.end());
        auto isBlank = [&](uint32_t slot) {
            return !sortedBlanks.empty() && std::binary_search(sortedBlanks.begin(), sortedBlanks.end(), slot);
        };
        c.found.reserve(end - begin);
        if (!desc) c.found = blanks;
        if (desc && ordered) {
            for (size_t k = end; k-- > begin;)
                if (!isBlank((*order)[k])) c.found.push_back((*order)[k]);
        } else {
            for (size_t k = begin; k < end; ++k)
                if (!isBlank((*order)[k])) c.found.push_back((*order)[k]);
        }
        if (desc) c.found.insert(c.found.end(), blanks.begin(), blanks.end());
        // Unordered, the records are read in slot order: nearer each other.
        if (!ordered) std::sort(c.found.begin(), c.found.end());
    } catch (const OrderReader::Stale&) {
        return false;
    }
    return true;
}

// The matching slots, read in slot order and sorted as SQLite sorts the
// field: when the order meant to give them cannot be used.
void SortedSlots(Cursor& c, int field, bool desc) {
    std::vector<std::pair<SortKey, uint32_t>> keyed;
    const uint32_t end = c.tab->driver->SlotCount();
    c.tab->driver->Scan([&](uint32_t slot, const uint8_t* rec) {
        if (slot >= end) return false;
        if (!c.Passes(rec)) return true;
        RawValue r;
        c.tab->driver->GetRaw(rec, field, r);
        SortKey k;
        k.null = r.kind == Value::Null;
        k.num = r.kind == Value::Float ? r.d : double(r.i);
        keyed.emplace_back(std::move(k), slot);
        return true;
    });
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return CompareKeys(a.first, b.first, false) < 0; });
    if (desc) std::reverse(keyed.begin(), keyed.end());
    c.found.clear();
    for (const auto& k : keyed) c.found.push_back(k.second);
}

int Filter(sqlite3_vtab_cursor* cur, int idxNum, const char* idxStr, int argc, sqlite3_value** argv) {
    Cursor* c = static_cast<Cursor*>(cur);
    VTab* tab = c->tab;
    c->preds.clear();
    c->snapshot.reset();
    c->checkOnRead = false;
    std::string_view plan = idxStr ? idxStr : "";
    if (auto bar = plan.find('|'); bar != std::string_view::npos) plan.remove_prefix(bar + 1);
    for (int k = 0; k < argc && !plan.empty(); ++k) {
        char op = plan[0];
        size_t semi = plan.find(';');
        if (semi == std::string_view::npos) break;
        int field = 0;
        std::from_chars(plan.data() + 1, plan.data() + semi, field);
        plan.remove_prefix(semi + 1);
        if (sqlite3_value_type(argv[k]) == SQLITE_NULL) {
            // Nothing equals or orders against NULL.
            c->eof = true;
            c->bySlot = false;
            c->slots.clear();
            c->nextSlot = c->endSlot = 0;
            return SQLITE_OK;
        }
        Predicate p;
        if (field >= 0 && size_t(field) < tab->fields.size() && MakePredicate(*tab, field, op, argv[k], p))
            c->preds.push_back(std::move(p));
    }
    try {
        c->endSlot = tab->driver->SlotCount();
        c->nextSlot = 0;
        c->slots.clear();
        c->records.clear();
        c->pos = 0;
        c->bySlot = !tab->scanInPieces;
        const int seekField = (idxNum & kFieldMask) - 1;
        const bool ordered = (idxNum & kOrdered) != 0;
        const bool desc = (idxNum & kDescending) != 0;
        if (seekField >= 0 && size_t(seekField) < tab->fields.size() && tab->seekOf[size_t(seekField)] >= 0) {
            c->bySlot = true;
            c->foundPos = 0;
            c->one.assign(c->recSize, 0);
            if ((!ordered && DescendToEqual(*c, seekField)) || SeekSlots(*c, seekField, ordered, desc)) {
                c->checkOnRead = true;
            } else if (ordered) {
                SortedSlots(*c, seekField, desc);  // the order promised, without the index
            } else {
                c->bySlot = !tab->scanInPieces;
                if (c->bySlot) c->Find();
            }
        } else if (c->endSlot <= kSnapshotRecords) {
            if (!tab->snapshot) {
                auto snap = std::make_shared<VTab::Snapshot>();
                tab->driver->Scan([&](uint32_t slot, const uint8_t* rec) {
                    if (slot >= c->endSlot) return false;
                    snap->slots.push_back(slot);
                    snap->records.insert(snap->records.end(), rec, rec + c->recSize);
                    return true;
                });
                tab->snapshot = std::move(snap);
            }
            c->snapshot = tab->snapshot;
            c->hits.clear();
            c->hitPos = 0;
            for (uint32_t k = 0; k < c->snapshot->slots.size(); ++k)
                if (c->Passes(c->snapshot->records.data() + size_t(k) * c->recSize)) c->hits.push_back(k);
        } else if (c->bySlot) {
            c->Find();
        }
        c->Advance(true);
    } catch (const std::exception& e) {
        return Fail(tab, e.what());
    }
    return SQLITE_OK;
}

int Next(sqlite3_vtab_cursor* cur) {
    Cursor* c = static_cast<Cursor*>(cur);
    try {
        c->Advance(false);
    } catch (const std::exception& e) {
        return Fail(c->tab, e.what());
    }
    return SQLITE_OK;
}

int Eof(sqlite3_vtab_cursor* cur) { return static_cast<Cursor*>(cur)->eof ? 1 : 0; }

void ResultText(sqlite3_context* ctx, std::string_view s) {
    sqlite3_result_text64(ctx, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void ResultValue(sqlite3_context* ctx, const Value& v) {
    switch (v.kind) {
    case Value::Null: sqlite3_result_null(ctx); break;
    case Value::Bool: sqlite3_result_int(ctx, v.b ? 1 : 0); break;
    case Value::Int: sqlite3_result_int64(ctx, v.i); break;
    case Value::Float:
        if (std::isfinite(v.d)) sqlite3_result_double(ctx, v.d);
        else sqlite3_result_null(ctx);
        break;
    case Value::Text: {
        std::string_view t = v.s;
        while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
        ResultText(ctx, t);
        break;
    }
    case Value::Date: ResultText(ctx, engine::IsoDate(int32_t(v.i))); break;
    case Value::Time: ResultText(ctx, engine::IsoTime(v.i)); break;
    case Value::DateTime: ResultText(ctx, engine::IsoDateTime(v.i)); break;
    case Value::Bytes:
        sqlite3_result_blob64(ctx, v.s.data(), v.s.size(), SQLITE_TRANSIENT);
        break;
    }
}

int Column(sqlite3_vtab_cursor* cur, sqlite3_context* ctx, int col) {
    Cursor* c = static_cast<Cursor*>(cur);
    // An UPDATE that leaves this column alone needs no value for it.
    if (sqlite3_vtab_nochange(ctx)) return SQLITE_OK;
    engine::TableDriver& d = *c->tab->driver;
    const uint8_t* rec = c->Current();
    if (size_t(col) >= c->tab->fields.size()) {
        const size_t k = size_t(col) - c->tab->fields.size();
        if (c->tab->fields.empty() || k >= c->tab->companionOf.size()) {
            sqlite3_result_null(ctx);
            return SQLITE_OK;
        }
        try {
            Value v = d.GetValue(rec, c->tab->companionOf[k]);
            if (v.kind == Value::Float && !v.s.empty()) {
                ResultText(ctx, v.s);
            } else if (v.kind == Value::Float && std::isfinite(v.d)) {
                // Kept as a binary number: SQLite's own text for it.
                char* t = sqlite3_mprintf("%!.15g", v.d);
                ResultText(ctx, t ? t : "");
                sqlite3_free(t);
            } else if (v.kind == Value::Int) {
                ResultText(ctx, std::to_string(v.i));
            } else {
                sqlite3_result_null(ctx);
            }
        } catch (const std::exception& e) {
            sqlite3_result_error(ctx, e.what(), -1);
        }
        return SQLITE_OK;
    }
    try {
        // The raw value where it says everything; memos and blobs, which
        // live in other files, through the full decoding.
        RawValue r;
        d.GetRaw(rec, col, r);
        switch (r.kind) {
        case Value::Null: sqlite3_result_null(ctx); return SQLITE_OK;
        case Value::Bool: sqlite3_result_int(ctx, r.b ? 1 : 0); return SQLITE_OK;
        case Value::Int: sqlite3_result_int64(ctx, r.i); return SQLITE_OK;
        case Value::Float:
            if (std::isfinite(r.d)) sqlite3_result_double(ctx, r.d);
            else sqlite3_result_null(ctx);
            return SQLITE_OK;
        case Value::Date: ResultText(ctx, engine::IsoDate(int32_t(r.i))); return SQLITE_OK;
        case Value::Time: ResultText(ctx, engine::IsoTime(r.i)); return SQLITE_OK;
        case Value::DateTime: ResultText(ctx, engine::IsoDateTime(r.i)); return SQLITE_OK;
        case Value::Text:
            if (r.p && !engine::IsBlobType(c->tab->fields[size_t(col)].Type)) {
                // Plain ASCII reads the same in every code page the engine
                // converts: it goes to SQLite as it stands.
                const engine::CodePage& cp = d.Codepage();
                bool ascii = cp.SingleByte() || cp.Number() == 65001;
                for (size_t k = 0; ascii && k < r.n; ++k) ascii = uint8_t(r.p[k]) < 0x80 && r.p[k] != 0;
                if (ascii) {
                    ResultText(ctx, std::string_view(r.p, r.n));
                    return SQLITE_OK;
                }
                c->utf8.clear();
                d.Codepage().AppendUtf8(std::string_view(r.p, r.n), c->utf8);
                ResultText(ctx, c->utf8);
                return SQLITE_OK;
            }
            break;
        case Value::Bytes:
            if (r.p && !engine::IsBlobType(c->tab->fields[size_t(col)].Type)) {
                sqlite3_result_blob64(ctx, r.p, r.n, SQLITE_TRANSIENT);
                return SQLITE_OK;
            }
            break;
        }
        ResultValue(ctx, d.GetValue(rec, col));
    } catch (const std::exception& e) {
        sqlite3_result_error(ctx, e.what(), -1);
    }
    return SQLITE_OK;
}

int Rowid(sqlite3_vtab_cursor* cur, sqlite3_int64* rowid) {
    *rowid = sqlite3_int64(static_cast<Cursor*>(cur)->CurrentSlot()) + 1;  // record numbers count from 1
    return SQLITE_OK;
}

// ---- writing -------------------------------------------------------------

// A value from SQL for a field, in the forms the columns show; throws with
// the engine's type-mismatch message when the value cannot be that field's.
Value FromSql(const engine::FieldDef& f, sqlite3_value* v) {
    int type = sqlite3_value_type(v);
    if (type == SQLITE_NULL) return Value::MakeNull();
    const FieldType t = f.Type;
    auto text = [&] {
        return std::string(reinterpret_cast<const char*>(sqlite3_value_text(v)), size_t(sqlite3_value_bytes(v)));
    };
    auto mismatch = [&] { return engine::Error(engine::TypeMismatchMessage(f.Name)); };
    if (t == engine::ftBoolean) {
        if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) return Value::MakeBool(sqlite3_value_double(v) != 0);
        if (type == SQLITE_TEXT) {
            bool b;
            if (engine::ParseBool(text(), b)) return Value::MakeBool(b);
        }
        throw mismatch();
    }
    if (engine::IsNumericType(t)) {
        if (type == SQLITE_INTEGER) {
            return engine::IsIntegerType(t) ? Value::MakeInt(sqlite3_value_int64(v))
                                            : Value::MakeFloat(double(sqlite3_value_int64(v)));
        }
        double d;
        if (type == SQLITE_FLOAT) {
            d = sqlite3_value_double(v);
        } else if (type == SQLITE_TEXT) {
            std::string s = text();
            int64_t i;
            if (engine::IsIntegerType(t) && engine::ParseInteger(s, i)) return Value::MakeInt(i);
            const char* b = s.data();
            const char* e = b + s.size();
            while (b < e && *b == ' ') ++b;
            while (e > b && e[-1] == ' ') --e;
            if (b < e && *b == '+') ++b;
            auto r = std::from_chars(b, e, d);
            if (r.ec != std::errc() || r.ptr != e) throw mismatch();
        } else {
            throw mismatch();
        }
        if (!std::isfinite(d)) throw mismatch();
        if (engine::IsIntegerType(t)) {
            if (d != std::floor(d) || std::fabs(d) >= 9.2e18) throw mismatch();
            return Value::MakeInt(int64_t(d));
        }
        return Value::MakeFloat(d);
    }
    if (t == engine::ftDate || t == engine::ftTime || t == engine::ftDateTime) {
        if (type != SQLITE_TEXT) throw mismatch();
        std::string s = text();
        if (t == engine::ftDate) {
            int32_t day;
            if (!engine::ParseIsoDate(s, day)) throw mismatch();
            return Value::MakeDate(day);
        }
        int64_t ms;
        if (t == engine::ftTime ? !engine::ParseIsoTime(s, ms) : !engine::ParseIsoDateTime(s, ms)) throw mismatch();
        return t == engine::ftTime ? Value::MakeTime(ms) : Value::MakeDateTime(ms);
    }
    if (engine::IsBinaryType(t)) {
        const void* p = sqlite3_value_blob(v);
        return Value::MakeBytes(std::string(static_cast<const char*>(p), size_t(sqlite3_value_bytes(v))));
    }
    if (type == SQLITE_BLOB) throw mismatch();
    return Value::MakeText(text());
}

int Begin(sqlite3_vtab* vt);

int Update(sqlite3_vtab* vt, int argc, sqlite3_value** argv, sqlite3_int64* rowid) {
    VTab* tab = static_cast<VTab*>(vt);
    engine::TableDriver& d = *tab->driver;
    tab->Forget();
    try {
        if (d.ReadOnly()) {
            std::string why;
            for (const std::string& r : d.ReadOnlyReasons()) why += (why.empty() ? "" : "; ") + r;
            throw engine::Error(tab->path + " is read-only: " + why);
        }
        // A table made inside an open transaction (the first statement after
        // BEGIN to name it) joins the transaction without xBegin; xSync and
        // xCommit still come. Its batch begins with its first write.
        if (!d.InBatch())
            if (int rc = Begin(vt); rc != SQLITE_OK) return rc;
        tab->wrote = true;
        if (argc == 1) {  // DELETE
            const uint32_t slot = tab->SlotNow(sqlite3_value_int64(argv[0]));
            d.Lock(slot);
            try {
                d.Delete(slot);
            } catch (...) {
                d.Unlock(slot);
                throw;
            }
            d.Unlock(slot);
            tab->Moved(VTab::Shift::Remove, slot, 0);
            return SQLITE_OK;
        }
        const size_t n = tab->fields.size();
        engine::FieldChanges changes(n);
        const bool insert = sqlite3_value_type(argv[0]) == SQLITE_NULL;
        if (!insert && sqlite3_value_int64(argv[0]) != sqlite3_value_int64(argv[1]))
            throw engine::Error("The rowid is the record's place in the file and cannot be set");
        if (insert && sqlite3_value_type(argv[1]) != SQLITE_NULL)
            throw engine::Error("The rowid is the record's place in the file and cannot be set");
        for (size_t i = 0; i < n && int(i) + 2 < argc; ++i) {
            sqlite3_value* v = argv[i + 2];
            if (!insert && sqlite3_value_nochange(v)) continue;
            const engine::FieldDef& f = tab->fields[i];
            if (f.ReadOnly) {
                if (sqlite3_value_type(v) == SQLITE_NULL && insert) continue;  // filled in by the table
                throw engine::Error("Field '" + f.Name + "' cannot be modified");
            }
            Value value = FromSql(f, v);
            d.CheckValue(int(i), value);
            changes[i] = std::move(value);
        }
        for (int k = int(n) + 2; k < argc; ++k) {
            sqlite3_value* v = argv[k];
            if (insert ? sqlite3_value_type(v) == SQLITE_NULL : sqlite3_value_nochange(v)) continue;
            const size_t c = size_t(k - 2) - n;
            if (n == 0 || c >= tab->companionOf.size()) continue;
            const std::string& field = tab->fields[size_t(tab->companionOf[c])].Name;
            throw engine::Error("The stored digits of '" + field + "' follow its value: set " + field + " itself");
        }
        if (insert) {
            const uint32_t slot = d.Append(changes);
            tab->Moved(VTab::Shift::Insert, 0, slot);
            *rowid = sqlite3_int64(slot) + 1;
            return SQLITE_OK;
        }
        if (std::none_of(changes.begin(), changes.end(), [](const auto& c) { return c.has_value(); }))
            return SQLITE_OK;
        const uint32_t slot = tab->SlotNow(sqlite3_value_int64(argv[0]));
        d.Lock(slot);
        uint32_t now = slot;
        try {
            now = d.Update(slot, changes);
        } catch (...) {
            d.Unlock(slot);
            throw;
        }
        d.Unlock(slot);
        tab->Moved(VTab::Shift::Move, slot, now);
        return SQLITE_OK;
    } catch (const std::exception& e) {
        Fail(vt, e.what());
        if (d.InBatch()) tab->failed = true;
        std::string_view m = e.what();
        if (m.find("key violation") != std::string_view::npos || m.find("Key violation") != std::string_view::npos)
            return SQLITE_CONSTRAINT;
        if (m == engine::kRecordLocked) return SQLITE_BUSY;
        return SQLITE_ERROR;
    }
}

// ---- transactions --------------------------------------------------------
//
// A write transaction over a table (one INSERT, UPDATE or DELETE statement,
// or everything between BEGIN and COMMIT) is one batch of its driver: one
// change to the table's files, applied whole at the commit or not at all.
// SQLite calls xSync of every table before any xCommit, and rolls the
// transaction back when an xSync fails (it ignores what xCommit returns).
//
// A transaction that wrote one table commits its batch in xSync. One that
// wrote several commits them as one (engine::SharedCommit): xSync of the
// first creates the decision file, and each xSync prepares its table's
// batch (journal kept, naming the decision; files written and durable).
// The xSync that prepares the last part removes the decision file, which
// commits every part at once; each xCommit then removes its table's journal. A kill before the
// decision leaves every table to be undone at its next open, one after it
// leaves every table new. A table that cannot prepare (a text table)
// commits alone in its xSync.

int Begin(sqlite3_vtab* vt) {
    VTab* tab = static_cast<VTab*>(vt);
    tab->failed = false;
    tab->wrote = false;
    tab->prepared = false;
    tab->shifts.clear();
    tab->shiftsRead = 0;
    try {
        if (!tab->driver->ReadOnly() && !tab->driver->InBatch()) tab->driver->BeginBatch();
        if (tab->group) tab->group->Join(tab);
    } catch (const std::exception& e) {
        return Fail(vt, e.what());
    }
    return SQLITE_OK;
}

int Sync(sqlite3_vtab* vt) {
    VTab* tab = static_cast<VTab*>(vt);
    tab->Forget();
    try {
        if (tab->failed) {
            tab->failed = false;
            tab->driver->RollbackBatch();
            throw engine::Error("Cannot commit the changes of " + tab->path +
                                ": a statement of the transaction failed; nothing was written");
        }
        if (!tab->driver->InBatch() || tab->prepared) return SQLITE_OK;
        Group* g = tab->group;
        std::vector<std::string> writers;
        if (g && tab->wrote)
            for (VTab* m : g->members)
                if (m->wrote && m->driver->InBatch()) writers.push_back(m->path);
        if (writers.size() < 2) {
            tab->driver->CommitBatch();
            return SQLITE_OK;
        }
        if (!g->decision) g->decision = std::make_unique<engine::SharedCommit>(writers);
        if (tab->driver->PrepareBatch(g->decision->Path())) tab->prepared = true;
        else tab->driver->CommitBatch();
        // The last part prepared: the decision, here where a failure still
        // rolls the transaction back.
        bool all = true;
        for (VTab* m : g->members) all = all && (!m->wrote || !m->driver->InBatch() || m->prepared);
        if (all && !g->decided) {
            g->decision->Decide();
            g->decided = true;
        }
    } catch (const std::exception& e) {
        return Fail(vt, e.what());
    }
    return SQLITE_OK;
}

// Ends a prepared batch: committed when the shared commit was decided,
// else undone.
void EndPrepared(VTab* tab) {
    tab->prepared = false;
    if (tab->group && tab->group->decided) {
        try {
            tab->driver->CommitBatch();  // removes the journal; the change is committed already
        } catch (const std::exception&) {
            // The journal stays and counts as committed at the next open.
        }
    } else {
        tab->driver->RollbackBatch();
    }
}

int Commit(sqlite3_vtab* vt) {
    VTab* tab = static_cast<VTab*>(vt);
    int rc = SQLITE_OK;
    if (tab->prepared) EndPrepared(tab);
    else if (tab->driver->InBatch()) rc = Sync(vt);  // a batch xSync did not reach
    tab->wrote = false;
    if (tab->group) tab->group->Leave(tab);
    return rc;
}

int Rollback(sqlite3_vtab* vt) {
    VTab* tab = static_cast<VTab*>(vt);
    tab->Forget();
    tab->failed = false;
    tab->wrote = false;
    // A part of a decided shared commit is committed: SQLite rolls back
    // only when an xSync after the decision failed (a table with nothing written).
    if (tab->prepared) EndPrepared(tab);
    else tab->driver->RollbackBatch();
    if (tab->group) tab->group->Leave(tab);
    return SQLITE_OK;
}

int Rename(sqlite3_vtab* vt, const char*) {
    return Fail(vt, "a table file is renamed in the file manager, not from SQL");
}

sqlite3_module MakeModule() {
    sqlite3_module m{};
    m.iVersion = 1;
    m.xCreate = Connect;
    m.xConnect = Connect;
    m.xBestIndex = BestIndex;
    m.xDisconnect = Disconnect;
    m.xDestroy = Disconnect;  // dropping the SQL table leaves the file alone
    m.xOpen = Open;
    m.xClose = Close;
    m.xFilter = Filter;
    m.xNext = Next;
    m.xEof = Eof;
    m.xColumn = Column;
    m.xRowid = Rowid;
    m.xUpdate = Update;
    m.xBegin = Begin;
    m.xSync = Sync;
    m.xCommit = Commit;
    m.xRollback = Rollback;
    m.xRename = Rename;
    return m;
}

const sqlite3_module kModule = MakeModule();

}  // namespace

int RegisterModule(sqlite3* db) {
    return sqlite3_create_module_v2(db, kModuleName, &kModule, new Group,
                                    [](void* g) { delete static_cast<Group*>(g); });
}

std::string QuoteIdentifier(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        out += c;
        if (c == '"') out += '"';
    }
    return out + "\"";
}

std::string QuoteLiteral(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

bool LooksLikeTableFile(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    std::string ext = Lower(name.substr(dot));
    return ext == ".dbf" || ext == ".db" || ext == ".txt";
}

// ---- Connection ----------------------------------------------------------

Connection::Connection() {
    int rc = sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc == SQLITE_OK) rc = RegisterModule(db_);
    if (rc != SQLITE_OK) {
        std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close(db_);
        throw engine::Error("Cannot start SQLite: " + msg);
    }
}

Connection::~Connection() { sqlite3_close_v2(db_); }

void Connection::AddFile(const std::string& path, const std::string& alias) {
    if (!alias.empty()) {
        names_[Lower(alias)] = path;
        return;
    }
    names_[Lower(path)] = path;
    auto slash = path.rfind('/');
    std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    names_.emplace(Lower(file), path);
    auto dot = file.rfind('.');
    if (dot != std::string::npos && dot > 0) names_.emplace(Lower(file.substr(0, dot)), path);
}

bool Connection::Resolve(const std::string& name, std::string& path) const {
    if (auto it = names_.find(Lower(name)); it != names_.end()) {
        path = it->second;
        return true;
    }
    struct stat st{};
    if (LooksLikeTableFile(name) && ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        path = name;
        return true;
    }
    return false;
}

void Connection::Attach(const std::string& name, const std::string& path) {
    std::string sql = "CREATE VIRTUAL TABLE temp." + QuoteIdentifier(name) + " USING " + kModuleName + "(" +
                      QuoteLiteral(path) + ")";
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errmsg(db_);
        sqlite3_free(err);
        throw engine::Error(msg);
    }
    attached_.push_back(name);
}

sqlite3_stmt* Connection::Prepare(std::string_view sql, size_t* tail) {
    errorOffset_ = -1;
    for (int attempt = 0;; ++attempt) {
        sqlite3_stmt* st = nullptr;
        const char* rest = nullptr;
        int rc = sqlite3_prepare_v2(db_, sql.data(), int(sql.size()), &st, &rest);
        if (rc == SQLITE_OK) {
            if (tail) *tail = rest ? size_t(rest - sql.data()) : sql.size();
            return st;
        }
        std::string msg = sqlite3_errmsg(db_);
        int offset = sqlite3_error_offset(db_);
        constexpr std::string_view kNoTable = "no such table: ";
        std::string path;
        if (attempt < 256 && msg.rfind(kNoTable, 0) == 0) {
            std::string name = msg.substr(kNoTable.size());
            if (Resolve(name, path)) {
                Attach(name, path);
                continue;
            }
        }
        errorOffset_ = offset;
        throw engine::Error(msg);
    }
}

}  // namespace vksql
