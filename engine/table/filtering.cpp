// Evaluation of a filter tree on raw record bytes.
//
// The tree from the filter reader is compiled into a flat array of nodes that
// hold everything a record test needs: the driver's field index, the
// constant already in the table's code page and as code points, the rounding
// of the field's numbers. Passes() reads values with TableDriver::GetRaw (and
// TableDriver::TextEquals for text "=" and "<>" with a constant) and
// allocates nothing, except on three slow paths: ordering texts of a
// multi-byte code page other than UTF-8 (converted to UTF-8 first), comparing
// a field with a memo or with a field of another kind by their texts, and the
// blank test of a memo or blob that the record says is stored (its value is
// read to see whether it is empty).
//
// What the comparisons mean:
// - Texts: trailing blanks never count, on either side; a text field holding
//   only blanks (or nothing) is the empty text, so CITY='' and CITY=NULL both
//   hold for it. Texts order by Unicode code point, letter case significant.
//   "=" and "<>" ignore letter case only with foCaseInsensitive. A constant
//   with a character the table's code page lacks equals no stored text and
//   still orders by code point.
// - Prefix comparisons look at the first n characters of the stored text as
//   if it were padded with blanks to its full width.
// - Memos and blobs that are stored empty (a memo of blanks too) are blank.
// - A blank value of any type but text satisfies "<>" and the blank test
//   "is blank" only; "=", "<", ">", "<=", ">=" with it are false. So the lone
//   Boolean test ACTIVE (ACTIVE <> False) holds for a blank ACTIVE, and NOT
//   ACTIVE does not.
// - Booleans order False < True.
// - Currency values compare at four decimals, BCD values at the field's
//   decimals (at most four): both the constant and the stored value are
//   rounded there first. Float values compare as they are.
// - A date-time constant written without a time is midnight of that day; it
//   equals only values at exactly midnight.
// - Two fields: two number types compare as numbers; two of date, time and
//   date-time compare as moments (a date is its midnight, a time is a moment
//   of day 0); two text fields compare as texts; anything else compares the
//   two values' display texts (numbers, dates and times as the regional
//   settings write them, Booleans as True/False, memos by their text).
#include "engine/table/filtering.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "filter/reader.h"

namespace engine {

namespace {

using filter::CompareOp;

bool Holds(CompareOp op, int c) {
    switch (op) {
    case CompareOp::Eq: return c == 0;
    case CompareOp::Ne: return c != 0;
    case CompareOp::Lt: return c < 0;
    case CompareOp::Gt: return c > 0;
    case CompareOp::Le: return c <= 0;
    case CompareOp::Ge: return c >= 0;
    }
    return false;
}

template <class T>
int Cmp(T a, T b) {
    return (a > b) - (a < b);
}

bool IsTextType(FieldType t) { return t == ftString; }
bool IsMemoType(FieldType t) { return t == ftMemo || t == ftFmtMemo; }

void StripBlanks(const char*& p, size_t& n) {
    while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\0')) --n;
}

// Code points of a text, from table bytes (through a byte map or as UTF-8)
// or from an array of code points.
struct CpIter {
    const unsigned char* p = nullptr;
    const unsigned char* e = nullptr;
    const char32_t* map = nullptr;  // single-byte code page
    const char32_t* u = nullptr;    // code points
    const char32_t* ue = nullptr;
    bool Done() const { return u ? u == ue : p == e; }
    char32_t Next() {
        if (u) return *u++;
        if (map) return map[*p++];
        std::string_view s(reinterpret_cast<const char*>(p), size_t(e - p));
        size_t i = 0;
        char32_t c = NextCodePoint(s, i);
        p += i;
        return c;
    }
};

int CompareCp(CpIter a, CpIter b, bool fold) {
    while (!a.Done() && !b.Done()) {
        char32_t x = a.Next(), y = b.Next();
        if (fold) {
            x = filter::FoldCase(x);
            y = filter::FoldCase(y);
        }
        if (x != y) return x < y ? -1 : 1;
    }
    return Cmp(int(!a.Done()), int(!b.Done()));
}

CpIter CpOf(const std::u32string& s) {
    CpIter it;
    it.u = s.data();
    it.ue = s.data() + s.size();
    return it;
}

std::u32string ToCodePoints(std::string_view utf8) {
    std::u32string out;
    for (size_t i = 0; i < utf8.size();) out += NextCodePoint(utf8, i);
    return out;
}

struct FNode {
    enum Kind : uint8_t {
        Or, And, Not, Blank, BoolCmp, IntCmp, FloatCmp, MomentCmp, TextCmp, Prefix, FieldCmp,
        TextEq,  // "=" or "<>" of a text with a constant, letter case significant
    };
    enum Mode : uint8_t { Numbers, Moments, Texts, DisplayTexts };
    Kind kind = And;
    CompareOp op = CompareOp::Eq;
    Mode mode = Numbers;
    bool isBlank = false;
    bool fold = false;           // letter case ignored
    bool representable = false;  // the constant has a form in the table's code page
    int field = 0, field2 = 0;   // driver indexes
    FieldType type = ftUnknown, type2 = ftUnknown;
    uint32_t first = 0, count = 0;  // children
    bool b = false;
    int64_t i = 0;
    double d = 0;
    double scale = 0;  // numbers rounded to 1/scale before comparing (0: as they are)
    std::string bytes;      // text constant in the table's code page
    std::u32string cps;     // text constant as code points
};

class Compiled : public CompiledFilter {
public:
    Compiled(TableDriver& driver, const RegionalSettings& rs) : driver_(driver), cp_(driver.Codepage()), rs_(rs) {
        if (cp_.SingleByte())
            for (int b = 0; b < 256; ++b) map_[b] = cp_.ToUnicode(uint8_t(b));
    }

    void Build(const filter::FilterTree& tree, const std::vector<filter::FieldRef>& fields) {
        // Nodes are copied in the reader's order; children lists go to kids_.
        nodes_.resize(tree.nodes.size());
        for (size_t k = 0; k < tree.nodes.size(); ++k) {
            const filter::FilterNode& n = tree.nodes[k];
            FNode& f = nodes_[k];
            f.op = n.op;
            f.fold = n.caseInsensitive;
            if (n.field >= 0) {
                f.field = fields[size_t(n.field)].Index;
                f.type = fields[size_t(n.field)].Type;
            }
            if (n.field2 >= 0) {
                f.field2 = fields[size_t(n.field2)].Index;
                f.type2 = fields[size_t(n.field2)].Type;
            }
            switch (n.kind) {
            case filter::FilterNode::Or:
            case filter::FilterNode::And:
            case filter::FilterNode::Not:
                f.kind = n.kind == filter::FilterNode::Or    ? FNode::Or
                         : n.kind == filter::FilterNode::And ? FNode::And
                                                             : FNode::Not;
                f.first = uint32_t(kids_.size());
                f.count = uint32_t(n.children.size());
                for (int c : n.children) kids_.push_back(uint32_t(c));
                break;
            case filter::FilterNode::BlankTest:
                f.kind = FNode::Blank;
                f.isBlank = n.isBlank;
                break;
            case filter::FilterNode::Prefix:
                f.kind = FNode::Prefix;
                SetText(f, n.constant.s, false);
                break;
            case filter::FilterNode::FieldCompare:
                f.kind = FNode::FieldCmp;
                if (IsNumericType(f.type) && IsNumericType(f.type2))
                    f.mode = FNode::Numbers;
                else if (IsTemporalType(f.type) && IsTemporalType(f.type2))
                    f.mode = FNode::Moments;
                else if (IsTextType(f.type) && IsTextType(f.type2))
                    f.mode = FNode::Texts;
                else
                    f.mode = FNode::DisplayTexts;
                f.fold = n.caseInsensitive && (n.op == CompareOp::Eq || n.op == CompareOp::Ne);
                break;
            case filter::FilterNode::ConstCompare: {
                const Value& c = n.constant;
                switch (c.kind) {
                case Value::Bool:
                    f.kind = FNode::BoolCmp;
                    f.b = c.b;
                    break;
                case Value::Int:
                    f.kind = FNode::IntCmp;
                    f.i = c.i;
                    f.d = double(c.i);
                    break;
                case Value::Float:
                    f.kind = FNode::FloatCmp;
                    if (f.type == ftCurrency) f.scale = 10000.0;
                    if (f.type == ftBCD) f.scale = std::pow(10.0, std::clamp(fields[size_t(n.field)].Decimals, 0, 4));
                    f.d = f.scale ? std::round(c.d * f.scale) / f.scale : c.d;
                    break;
                case Value::Date:
                case Value::Time:
                case Value::DateTime:
                    f.kind = FNode::MomentCmp;
                    f.i = c.i;
                    break;
                default:
                    f.kind = FNode::TextCmp;
                    SetText(f, c.s, true);
                    // The driver compares the stored bytes itself; a constant
                    // the code page cannot hold equals nothing.
                    if (!f.fold && f.representable && (f.op == CompareOp::Eq || f.op == CompareOp::Ne))
                        f.kind = FNode::TextEq;
                    break;
                }
                break;
            }
            }
        }
        steps_.reserve(nodes_.size());
        entry_ = Emit(uint32_t(tree.root), kPass, kFail);
    }

    bool Passes(const uint8_t* rec) const override {
        uint32_t at = entry_;
        while (at < kFail) {
            const Step& s = steps_[at];
            bool v = s.textEq ? driver_.TextEquals(rec, s.field, s.bytes) == s.want : Leaf(nodes_[s.node], rec);
            at = v ? s.onTrue : s.onFalse;
        }
        return at == kPass;
    }

private:
    void SetText(FNode& f, std::string utf8, bool stripBlanks) {
        if (stripBlanks)
            while (!utf8.empty() && utf8.back() == ' ') utf8.pop_back();
        f.representable = cp_.FromUtf8(utf8, f.bytes);
        f.cps = ToCodePoints(utf8);
    }

    // Code points of table bytes. Multi-byte code pages other than UTF-8 are
    // converted into `scratch` first.
    CpIter TableText(const char* p, size_t n, std::string& scratch) const {
        CpIter it;
        if (cp_.SingleByte()) {
            it.map = map_;
        } else if (cp_.Number() != 65001) {
            scratch.clear();
            cp_.AppendUtf8(std::string_view(p, n), scratch);
            p = scratch.data();
            n = scratch.size();
        }
        it.p = reinterpret_cast<const unsigned char*>(p);
        it.e = it.p + n;
        return it;
    }

    static void TextOf(const RawValue& r, const char*& p, size_t& n) {
        if (r.kind == Value::Null || !r.p) {
            p = "";
            n = 0;
            return;
        }
        p = r.p;
        n = r.n;
        StripBlanks(p, n);
    }

    static bool Number(const RawValue& r, double& d) {
        if (r.kind == Value::Int) return d = double(r.i), true;
        if (r.kind == Value::Float) return d = r.d, true;
        if (r.kind == Value::Bool) return d = r.b ? 1 : 0, true;
        return false;
    }

    static bool Moment(const RawValue& r, int64_t& m) {
        switch (r.kind) {
        case Value::Date: m = r.i * kMsPerDay; return true;
        case Value::Time:
        case Value::DateTime: m = r.i; return true;
        default: return false;
        }
    }

    // The tree as a list of tests, each naming the test to go to when it
    // holds and when it does not (or the answer): AND, OR and NOT become
    // jumps, so a record costs one loop over the tests it needs, in the same
    // left-to-right, short-circuit order as the tree. Emit returns the first
    // step of node k, given where its truth and its falsehood lead; the
    // children are emitted last to first so that each one's successor is
    // known.
    static constexpr uint32_t kFail = 0xFFFFFFFEu, kPass = 0xFFFFFFFFu;
    struct Step {
        uint32_t node = 0, onTrue = kPass, onFalse = kFail;
        bool textEq = false;  // FNode::TextEq, answered here without Leaf
        bool want = true;     // its "=" (true) or "<>" (false)
        int field = 0;
        std::string_view bytes;  // into nodes_, which no longer changes
    };

    uint32_t Emit(uint32_t k, uint32_t onTrue, uint32_t onFalse) {
        const FNode& f = nodes_[k];
        switch (f.kind) {
        case FNode::Or:
        case FNode::And: {
            // An empty AND holds, an empty OR does not.
            uint32_t next = f.kind == FNode::And ? onTrue : onFalse;
            for (uint32_t c = f.count; c-- > 0;) {
                uint32_t kid = kids_[f.first + c];
                next = f.kind == FNode::And ? Emit(kid, next, onFalse) : Emit(kid, onTrue, next);
            }
            return next;
        }
        case FNode::Not: return Emit(kids_[f.first], onFalse, onTrue);
        default: {
            Step s;
            s.node = k;
            s.onTrue = onTrue;
            s.onFalse = onFalse;
            s.textEq = f.kind == FNode::TextEq;
            s.want = f.op == CompareOp::Eq;
            s.field = f.field;
            s.bytes = f.bytes;
            steps_.push_back(s);
            return uint32_t(steps_.size() - 1);
        }
        }
    }

    // One test of a record; the connectives are jumps between steps.
    bool Leaf(const FNode& f, const uint8_t* rec) const {
        RawValue r;
        switch (f.kind) {
        case FNode::Or:
        case FNode::And:
        case FNode::Not: return false;  // never a step
        case FNode::TextEq: return driver_.TextEquals(rec, f.field, f.bytes) == (f.op == CompareOp::Eq);
        case FNode::Blank: {
            driver_.GetRaw(rec, f.field, r);
            bool blank = r.kind == Value::Null;
            if (!blank && IsTextType(f.type)) {
                const char* p;
                size_t n;
                TextOf(r, p, n);
                blank = n == 0;
            } else if (!blank && IsBlobType(f.type) && !r.p) {
                // The record only says that a value is stored: an empty memo
                // block (or one of blanks, for memos) is still blank.
                blank = StoredValueEmpty(rec, f.field, f.type);
            }
            return blank == f.isBlank;
        }
        case FNode::BoolCmp: {
            driver_.GetRaw(rec, f.field, r);
            bool v;
            if (r.kind == Value::Bool)
                v = r.b;
            else if (r.kind == Value::Int)
                v = r.i != 0;
            else
                return f.op == CompareOp::Ne;
            return Holds(f.op, Cmp(int(v), int(f.b)));
        }
        case FNode::IntCmp: {
            driver_.GetRaw(rec, f.field, r);
            if (r.kind == Value::Int) return Holds(f.op, Cmp(r.i, f.i));
            if (r.kind == Value::Float) return Holds(f.op, Cmp(r.d, f.d));
            return f.op == CompareOp::Ne;
        }
        case FNode::FloatCmp: {
            driver_.GetRaw(rec, f.field, r);
            double v;
            if (!Number(r, v)) return f.op == CompareOp::Ne;
            if (f.scale) v = std::round(v * f.scale) / f.scale;
            return Holds(f.op, Cmp(v, f.d));
        }
        case FNode::MomentCmp: {
            driver_.GetRaw(rec, f.field, r);
            if (r.kind != Value::Date && r.kind != Value::Time && r.kind != Value::DateTime)
                return f.op == CompareOp::Ne;
            return Holds(f.op, Cmp(r.i, f.i));
        }
        case FNode::TextCmp: {
            driver_.GetRaw(rec, f.field, r);
            const char* p;
            size_t n;
            TextOf(r, p, n);
            if (!f.fold && (f.op == CompareOp::Eq || f.op == CompareOp::Ne)) {
                bool eq = f.representable && n == f.bytes.size() && std::memcmp(p, f.bytes.data(), n) == 0;
                return eq == (f.op == CompareOp::Eq);
            }
            thread_local std::string scratch;
            return Holds(f.op, CompareCp(TableText(p, n, scratch), CpOf(f.cps), f.fold));
        }
        case FNode::Prefix: {
            driver_.GetRaw(rec, f.field, r);
            const char* p;
            size_t n;
            TextOf(r, p, n);
            bool eq;
            if (!f.fold && f.representable && cp_.SingleByte()) {
                size_t m = f.bytes.size();
                size_t common = n < m ? n : m;
                eq = std::memcmp(p, f.bytes.data(), common) == 0;
                for (size_t j = common; eq && j < m; ++j) eq = f.bytes[j] == ' ';
            } else {
                thread_local std::string scratch;
                CpIter a = TableText(p, n, scratch), b = CpOf(f.cps);
                eq = true;
                while (eq && !b.Done()) {
                    char32_t x = a.Done() ? U' ' : a.Next(), y = b.Next();
                    if (f.fold) {
                        x = filter::FoldCase(x);
                        y = filter::FoldCase(y);
                    }
                    eq = x == y;
                }
            }
            return eq == (f.op == CompareOp::Eq);
        }
        case FNode::FieldCmp: return FieldCompare(f, rec);
        }
        return false;
    }

    bool FieldCompare(const FNode& f, const uint8_t* rec) const {
        RawValue a, b;
        driver_.GetRaw(rec, f.field, a);
        driver_.GetRaw(rec, f.field2, b);
        switch (f.mode) {
        case FNode::Numbers: {
            if (a.kind == Value::Int && b.kind == Value::Int) return Holds(f.op, Cmp(a.i, b.i));
            double x, y;
            if (!Number(a, x) || !Number(b, y)) return f.op == CompareOp::Ne;
            return Holds(f.op, Cmp(x, y));
        }
        case FNode::Moments: {
            int64_t x, y;
            if (!Moment(a, x) || !Moment(b, y)) return f.op == CompareOp::Ne;
            return Holds(f.op, Cmp(x, y));
        }
        case FNode::Texts: {
            const char *p, *q;
            size_t n, m;
            TextOf(a, p, n);
            TextOf(b, q, m);
            if (!f.fold && (f.op == CompareOp::Eq || f.op == CompareOp::Ne))
                return (n == m && std::memcmp(p, q, n) == 0) == (f.op == CompareOp::Eq);
            thread_local std::string s1, s2;
            return Holds(f.op, CompareCp(TableText(p, n, s1), TableText(q, m, s2), f.fold));
        }
        case FNode::DisplayTexts: {
            thread_local std::string t1, t2;
            if (!DisplayText(rec, f.field, f.type, a, t1) || !DisplayText(rec, f.field2, f.type2, b, t2))
                return f.op == CompareOp::Ne;
            CpIter x, y;
            x.p = reinterpret_cast<const unsigned char*>(t1.data());
            x.e = x.p + t1.size();
            y.p = reinterpret_cast<const unsigned char*>(t2.data());
            y.e = y.p + t2.size();
            return Holds(f.op, CompareCp(x, y, f.fold));
        }
        }
        return false;
    }

    bool StoredValueEmpty(const uint8_t* rec, int field, FieldType type) const {
        try {
            Value v = driver_.GetValue(rec, field);
            if (v.kind == Value::Null) return true;
            if (IsMemoType(type)) return v.s.find_first_not_of(' ') == std::string::npos;
            return v.s.empty();
        } catch (...) {
            return false;  // unreadable: something is there
        }
    }

    // The value's text as UTF-8; false for a blank value of a type that is
    // not text.
    bool DisplayText(const uint8_t* rec, int field, FieldType type, const RawValue& r, std::string& out) const {
        out.clear();
        if (IsTextType(type)) {
            const char* p;
            size_t n;
            TextOf(r, p, n);
            cp_.AppendUtf8(std::string_view(p, n), out);
            return true;
        }
        if (IsMemoType(type)) {
            if (r.kind == Value::Null) return true;
            try {
                Value v = driver_.GetValue(rec, field);
                out = v.s;
            } catch (...) {
                return false;
            }
            while (!out.empty() && out.back() == ' ') out.pop_back();
            return true;
        }
        char buf[32];
        switch (r.kind) {
        case Value::Null: return false;
        case Value::Bool: out = r.b ? "True" : "False"; return true;
        case Value::Int: {
            auto res = std::to_chars(buf, buf + sizeof buf, r.i);
            out.assign(buf, res.ptr);
            return true;
        }
        case Value::Float: out = FormatFloat(r.d, rs_); return true;
        case Value::Date: out = FormatDate(int32_t(r.i), rs_); return true;
        case Value::Time: out = FormatTime(r.i, rs_); return true;
        case Value::DateTime: out = FormatDateTime(r.i, rs_); return true;
        case Value::Text:
        case Value::Bytes:
            if (r.p) {
                // Raw bytes read as Latin-1 characters.
                for (size_t j = 0; j < r.n; ++j) AppendUtf8(char32_t(uint8_t(r.p[j])), out);
                return true;
            }
            try {
                Value v = driver_.GetValue(rec, field);
                for (unsigned char ch : v.s) AppendUtf8(char32_t(ch), out);
            } catch (...) {
                return false;
            }
            return true;
        }
        return false;
    }

    TableDriver& driver_;
    const CodePage& cp_;
    RegionalSettings rs_;
    char32_t map_[256] = {};
    std::vector<FNode> nodes_;
    std::vector<uint32_t> kids_;
    std::vector<Step> steps_;
    uint32_t entry_ = kFail;
};

}  // namespace

std::unique_ptr<CompiledFilter> CompileFilter(std::string_view text, const std::string& componentName,
                                              const std::vector<FilterField>& fields, TableDriver& driver,
                                              const RegionalSettings& settings, FilterOptions options) {
    std::vector<filter::FieldRef> refs;
    refs.reserve(fields.size());
    for (const FilterField& f : fields) refs.push_back({f.Name, f.Type, f.Decimals, f.DriverIndex});
    filter::ReadOptions ro;
    ro.CaseInsensitive = (options & foCaseInsensitive) != 0;
    ro.NoPartialCompare = (options & foNoPartialCompare) != 0;
    filter::FilterTree tree = filter::ReadFilter(text, refs, componentName, settings, ro);
    auto compiled = std::make_unique<Compiled>(driver, settings);
    compiled->Build(tree, refs);
    return compiled;
}

}  // namespace engine
