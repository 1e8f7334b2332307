// Clipper .ntx: 1024-byte pages, page 0 the header; pointers are file
// offsets.
//
// Header: u16 signature (3 Summer '87, 6 Clipper 5; 7, a FOR clause marked in it),
// u16 update counter (raised by every change), u32 root page, u32 first
// unused page (0: none), u16 entry length (key + 8), u16 key length, u16 key
// decimals, u16 entries per page, u16 half of them, the key expression
// (256 bytes from 22), byte 278 unique, byte 280 descending, the FOR
// expression (256 bytes from 282).
// Page: u16 entry count, a table of entries+1 u16 offsets of the entry slots
// in the page, the slots: u32 child page, u32 record, key. Every entry is
// stored once, on any level; after the last entry the slot named next holds
// only the page after it. Unused pages form a list through the child page of
// their first slot.
// Keys are text: numbers as STR() gives them with leading zeros, a negative
// number with every character c turned into 0x5C - c (so that it sorts
// before the positive ones, greatest magnitude first); dates as DTOS().
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/core/codepage.h"
#include "engine/xbase/index/single_key_index.h"

namespace engine {
namespace {

using namespace single_key;

// Page 0 is the header. Pages are named by their byte offset, always a multiple of 1024, so
// reference 0 can stand for no page.
constexpr size_t kPage = 1024;
constexpr size_t kExprAt = 22;
// The key and FOR expressions each occupy 256 header bytes and need not end in a NUL, hence the
// bound passed to Text.
constexpr size_t kExprSize = 256;
constexpr size_t kUniqueAt = 278;
constexpr size_t kDescendAt = 280;
constexpr size_t kForAt = 282;

// Stops at the first NUL or after max bytes, whichever comes first.
std::string Text(const char* p, size_t max) { return std::string(p, strnlen(p, max)); }

// A number as a Clipper index stores it.
std::string NumberKey(double v, int width, int decimals) {
    // Only the magnitude is rounded to the key's decimals and formatted; the sign is applied
    // afterwards by flipping the bytes.
    double scale = std::pow(10.0, decimals);
    double r = std::round(std::fabs(v) * scale) / scale;
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, r, std::chars_format::fixed, decimals);
    std::string s(buf, res.ptr);
    // A number too wide for the key becomes asterisks across the full width instead of a truncated
    // number.
    if (int(s.size()) > width) return std::string(size_t(width), '*');
    s.insert(0, size_t(width) - s.size(), '0');
    // A negative that rounds to zero, such as -0.001 at 2 decimals, keeps the positive key of
    // zero. Example: -12.3 with width 8 and 2 decimals gives "00012.30", and each byte is then
    // subtracted from 0x5C, turning digits '0' to '9' into 0x2C down to 0x23. As a result,
    // negatives sort below positives and larger magnitudes sort first.
    if (v < 0 && r != 0)
        for (char& c : s) c = char(0x5C - c);
    return s;
}

std::string DateKey(int32_t day) {
    // A blank date becomes 8 spaces, which sort before any digit.
    if (day == 0) return std::string(8, ' ');
    int y, m, d;
    CivilFromDayNumber(day, y, m, d);
    char buf[16];
    // The year is taken modulo 10000 so that a key for a year past 9999 still has 8 characters.
    std::snprintf(buf, sizeof buf, "%04d%02d%02d", y % 10000, m, d);
    return buf;
}

class NtxFile final : public Index {
public:
    // Validates the header layout, reads the key and FOR expressions and the descending flag, and
    // clears copies_. Each entry here is stored once, on whichever level it sits, and branch
    // entries carry records.
    NtxFile(const std::string& path, const IndexContext& ctx) {
        file_.Open(path, ctx.Writable);
        char h[kPage];
        if (file_.ReadAt(0, h, kPage) < kPage) throw Error(Fail("is too short to be a Clipper index (.ntx)"));
        const auto* u = reinterpret_cast<const uint8_t*>(h);
        uint16_t signature = Le16(u);
        itemLength_ = Le16(u + 12);
        keyLength_ = Le16(u + 14);
        decimals_ = Le16(u + 16);
        maxItems_ = Le16(u + 18);
        if (signature != 3 && signature != 6 && signature != 7)
            throw Error(Fail("has the signature " + std::to_string(signature) +
                             ", which is not one of a Clipper index Varnock can keep"));
        // A page holds a 2-byte count plus, for each slot, a 2-byte offset and the entry, with one
        // slot more than the entry maximum for the trailing child. With a 10-byte key, entries are
        // 18 bytes and 50 fit per page: 2 + 51 × 20 = 1022.
        if (keyLength_ < 1 || keyLength_ > kExprSize || itemLength_ != keyLength_ + 8 || maxItems_ < 2 ||
            2 + (maxItems_ + 1) * (itemLength_ + 2) > kPage)
            throw Error(Fail("the header is damaged (key length " + std::to_string(keyLength_) + ", entries of " +
                             std::to_string(itemLength_) + " bytes, " + std::to_string(maxItems_) + " per page)"));
        LoadHeader(nullptr);
        std::string expr = Text(h + kExprAt, kExprSize);
        // Signature 3 files have no FOR or descending fields, so those bytes are read only for
        // signatures 6 and 7.
        std::string forExpr = signature == 3 ? std::string() : Text(h + kForAt, kExprSize);
        descending_ = signature != 3 && u[kDescendAt] != 0;
        ParseExpressions(expr, forExpr, ctx);
        XbaseValue::Type type = key_->ResultType();
        // Dates must be the 8 characters of DTOS and logicals 1 character. Other types take the
        // header's key length, and a character expression of fixed length must match it exactly.
        int want = type == XbaseValue::Date ? 8 : type == XbaseValue::Logical ? 1 : int(keyLength_);
        if (type == XbaseValue::DateTime || int(keyLength_) != want ||
            (type == XbaseValue::Character && key_->ResultLength() > 0 && key_->ResultLength() != int(keyLength_)))
            throw Error(Fail("the key expression " + expr + " does not give the keys of " +
                             std::to_string(keyLength_) + " characters the file holds"));
        SetOrder(int(keyLength_), u[kUniqueAt] != 0, descending_);
        copies_ = false;
    }

protected:
    // Reads the update counter, the root and the first unused page from bytes 2 to 11, through the
    // pending change when one is given.
    void LoadHeader(PageWork* work) override {
        const std::string h = HeaderBytes(work, 12, "is too short to be a Clipper index (.ntx)");
        const auto* u = reinterpret_cast<const uint8_t*>(h.data());
        version_ = Le16(u + 2);
        root_ = Le32(u + 4);
        free_ = Le32(u + 8);
        uint64_t size = FileEnd(work);
        // The file end is rounded up to a whole page: a 2050-byte file gives 3072, so a last page
        // cut short still counts as inside.
        end_ = (size + kPage - 1) / kPage * kPage;
        if (!Inside(root_)) throw IndexDamaged(Fail("the header is damaged (its root page lies at offset " +
                                             std::to_string(root_) + ", outside the file)"));
        if (free_ != 0 && !Inside(free_))
            throw IndexDamaged(Fail("the header is damaged (its first unused page lies at offset " + std::to_string(free_) +
                             ", outside the file)"));
    }

    // A valid reference is page-aligned, lies past the header, and has its whole page below end_.
    // With end_ at 3072, only 1024 and 2048 qualify.
    bool Inside(uint32_t ref) const { return ref >= kPage && ref % kPage == 0 && ref + kPage <= end_; }

    size_t PageSize() const override { return kPage; }

    void CheckRef(uint32_t ref) const override {
        if (!Inside(ref)) throw IndexDamaged(Fail("a page points to offset " + std::to_string(ref) + ", outside the index"));
    }

    Node ReadNode(uint32_t ref) override {
        CheckRef(ref);
        // The buffer starts zeroed and the read's length is not checked, so bytes past the file's
        // end read as zeros.
        uint8_t b[kPage] = {};
        file_.ReadAt(ref, b, kPage);
        return ParseNode(ref, b);
    }

    // Reads count + 1 slot offsets from the table after the count. The last slot holds only the
    // trailing child; its record and key are ignored.
    Node ParseNode(uint32_t ref, const uint8_t* b) const override {
        std::string where = "the page at offset " + std::to_string(ref);
        uint16_t count = Le16(b);
        if (count > maxItems_)
            throw IndexDamaged(Fail(where + " claims " + std::to_string(count) + " keys, more than a page holds"));
        Node n;
        bool branch = false;
        for (uint16_t i = 0; i <= count; ++i) {
            uint16_t at = Le16(b + 2 + 2 * i);
            // Each slot offset must stay clear of the count and leave room for a whole entry
            // inside the page.
            if (at < 2 || at + itemLength_ > kPage)
                throw IndexDamaged(Fail(where + " has an entry offset " + std::to_string(at) + " outside the page"));
            const uint8_t* e = b + at;
            uint32_t child = Le32(e);
            // The first slot decides leaf or branch. For an empty page that slot is the trailing
            // one, so an empty page that names a child is a branch.
            if (i == 0) branch = child != 0;
            if ((child != 0) != branch) throw IndexDamaged(Fail(where + " mixes leaf and branch entries"));
            if (i == count) {
                n.Right = child;
                break;
            }
            n.Items.push_back({std::string(reinterpret_cast<const char*>(e + 8), keyLength_), Le32(e + 4), child});
        }
        return n;
    }

    // Always writes the full table of maxItems + 1 slot offsets, with the entries packed after it
    // in order. With 50 entries of 18 bytes the table ends at 2 + 2 × 51 = 104, entry i sits at
    // 104 + 18i, and the trailing child of a 3-entry page sits at 158.
    std::string EncodeNode(const Node& n) const override {
        std::string b(kPage, '\0');
        PutLe16(b.data(), uint16_t(n.Items.size()));
        size_t slots = 2 + 2 * (maxItems_ + 1);
        for (size_t i = 0; i <= maxItems_; ++i) PutLe16(b.data() + 2 + 2 * i, uint16_t(slots + i * itemLength_));
        for (size_t i = 0; i < n.Items.size(); ++i) {
            char* e = b.data() + slots + i * itemLength_;
            PutLe32(e, n.Items[i].Child);
            PutLe32(e + 4, n.Items[i].RecNo);
            std::memcpy(e + 8, n.Items[i].Key.data(), keyLength_);
        }
        // The slot after the last entry gets the trailing child, 0 for a leaf. With no entries
        // this is the first slot, which is where the unused list keeps its link.
        PutLe32(b.data() + slots + n.Items.size() * itemLength_, n.Right);
        return b;
    }

    // References are byte offsets already.
    uint64_t OffsetOf(uint32_t ref) const override { return ref; }

    // A page from the list of unused pages, else a new one at the end.
    uint32_t NewPage(PageWork& work) override {
        if (rebuilding_ || free_ == 0) {
            // A rebuild appends after the pages it has written so far; otherwise the work extends
            // the file by one page.
            const uint64_t at = rebuilding_ ? RebuildPage(work) : work.Extend(kPage, kPage, kPage);
            // Pages are named by their offset in 32 bits.
            if (at + kPage > UINT32_MAX) throw Error(Fail("is too large for a Clipper index"));
            // end_ grows to cover the new page so that Inside and CheckRef accept it for the rest
            // of the change.
            end_ = std::max(end_, at + kPage);
            return uint32_t(at);
        }
        const uint32_t ref = free_;
        if (!work.Inside(ref, kPage))
            throw IndexDamaged(Fail("the list of unused pages is damaged at offset " + std::to_string(ref)));
        const auto* b = reinterpret_cast<const uint8_t*>(work.Read(ref, kPage).data());
        // The link is the child of the first slot, whose offset is the u16 at byte 2. Reducing
        // that offset modulo 1021 keeps the 4-byte read inside the page, since 1020 + 4 = 1024.
        uint32_t next = Le32(b + Le16(b + 2) % (kPage - 3));
        // A listed page must hold no keys, and its link must be 0 or a page inside the file other
        // than itself.
        if (Le16(b) != 0 || (next != 0 && !Inside(next)) || next == ref)
            throw IndexDamaged(Fail("the list of unused pages is damaged at offset " + std::to_string(ref)));
        // The head moves to the next page; EmitHeader writes the new head at the end of the
        // change.
        free_ = next;
        return ref;
    }

    // A page that leaves the tree heads the list of unused pages.
    void FreePage(PageWork& work, uint32_t ref) override {
        // An empty node encodes as count 0 with its trailing child in the first slot, so Right
        // becomes the link to the previous head.
        Node unused;
        unused.Right = free_;  // the child of the first slot
        work.Put(ref, EncodeNode(unused));
        free_ = ref;
    }

    size_t MaxItems() const override { return maxItems_; }

    int Compare(std::string_view a, std::string_view b) const override {
        int c = std::memcmp(a.data(), b.data(), keyLength_);
        // A descending index is kept as an ascending tree under the reversed comparison, so every
        // tree routine works unchanged.
        if (descending_) c = -c;
        return c < 0 ? -1 : c > 0 ? 1 : 0;
    }

    std::string EncodeKey(const XbaseValue& v) const override {
        switch (v.type) {
        case XbaseValue::Numeric: return NumberKey(v.n, int(keyLength_), int(decimals_));
        case XbaseValue::Date: return DateKey(v.day);
        // Logical keys are single characters, matching the key length of 1 that the constructor
        // demands.
        case XbaseValue::Logical: return v.b ? "T" : "F";
        default: break;
        }
        std::string s = v.s;
        s.resize(keyLength_, ' ');
        return s;
    }

    // Writes 10 bytes from offset 2 on every change: the update counter raised by one (wrapping at
    // 65535), the root, and the head of the unused list.
    void EmitHeader(IndexPlan& plan) override {
        std::string h(10, '\0');
        PutLe16(h.data(), uint16_t(version_ + 1));
        PutLe32(h.data() + 2, root_);
        PutLe32(h.data() + 6, free_);
        plan.Writes.push_back({2, h});
    }

    void PutRebuiltHeader(PageWork& work) override {
        // Raises the counter held in the work's header page and empties the unused list, since a
        // rebuild writes only live pages.
        std::string& h = work.Edit(0, kPage);
        PutLe16(h.data() + 2, uint16_t(Le16(reinterpret_cast<const uint8_t*>(h.data()) + 2) + 1));
        PutLe32(h.data() + 4, root_);
        PutLe32(h.data() + 8, 0);
    }

    // Counts only the header page as present and forgets the unused list, so the rebuild hands out
    // pages from offset 1024 on.
    void ResetForRebuild() override {
        end_ = kPage;
        free_ = 0;
    }

    // Follows the unused list from its head and stops at the first link outside the file, or at a
    // page already in the tree or earlier in the list; that last check also ends a loop. Every
    // page between the header and end_ must then be in the tree or in the list.
    void CheckPages(const std::map<uint32_t, bool>& used, std::vector<std::string>& faults) override {
        std::map<uint32_t, bool> unused;
        for (uint32_t ref = free_; ref != 0;) {
            std::string where = "the unused page at offset " + std::to_string(ref);
            if (!Inside(ref)) {
                faults.push_back(Fail("the list of unused pages points outside the file (offset " +
                                      std::to_string(ref) + ")"));
                break;
            }
            if (used.count(ref) || unused.count(ref)) {
                faults.push_back(Fail(where + " is also " + (used.count(ref) ? "in the tree" : "earlier in the list")));
                break;
            }
            unused[ref] = true;
            uint8_t b[kPage] = {};
            file_.ReadAt(ref, b, kPage);
            if (Le16(b) != 0) faults.push_back(Fail(where + " claims keys"));
            // Same link rule as NewPage: the child of the first slot, its offset reduced modulo
            // 1021.
            ref = Le32(b + Le16(b + 2) % (kPage - 3));
        }
        for (uint64_t at = kPage; at + kPage <= end_; at += kPage)
            if (!used.count(uint32_t(at)) && !unused.count(uint32_t(at)))
                faults.push_back(Fail("the page at offset " + std::to_string(at) +
                                      " is neither in the tree nor in the list of unused pages"));
    }

private:
    uint32_t itemLength_ = 0;
    uint32_t keyLength_ = 0;
    uint32_t decimals_ = 0;
    uint32_t maxItems_ = 0;
    bool descending_ = false;
    // Update counter as loaded; EmitHeader writes it plus one.
    uint16_t version_ = 0;
    // Byte offset of the first unused page, 0 when the list is empty.
    uint32_t free_ = 0;
    // File end rounded up to a whole page; pages at or past it are outside.
    uint64_t end_ = 0;
};

}  // namespace

std::unique_ptr<IndexFile> OpenNtxFile(const std::string& path, const IndexContext& ctx) {
    return std::make_unique<NtxFile>(path, ctx);
}

// Builds a two-page file: a header with signature 6, counter 1, root at 1024 and an empty unused
// list, and page 1 an empty leaf whose slot table is filled in.
std::string NtxImage(const std::string& keyExpression, const IndexContext& ctx, bool unique) {
    const CodePage& cp = ctx.Codepage ? *ctx.Codepage : CodePage::Ansi();
    XbaseExpression e = XbaseExpression::Parse(keyExpression, ctx.Fields, ctx.Alias, cp);
    int keyLength = 0, decimals = 0;
    switch (e.ResultType()) {
    case XbaseValue::Character: keyLength = e.ResultLength(); break;
    case XbaseValue::Date: keyLength = 8; break;
    case XbaseValue::Logical: keyLength = 1; break;
    case XbaseValue::Numeric: {
        // The key is as wide as the field it names.
        std::string name = ToUpperAscii(e.Text());
        // An alias prefix ending in "->" is dropped, so only the field name is matched, ignoring
        // case, against the table's numeric fields. Any other expression leaves the length 0 and
        // is refused.
        if (size_t arrow = name.find("->"); arrow != std::string::npos) name = name.substr(arrow + 2);
        for (const XbaseField& f : ctx.Fields)
            if (ToUpperAscii(f.Name) == name && f.Type == XbaseValue::Numeric) keyLength = f.Width, decimals = f.Decimals;
        if (keyLength == 0)
            throw Error("The key expression " + e.Text() +
                        " cannot be a Clipper index key: a numeric key must be a numeric field (or STR() of one)");
        break;
    }
    default: break;
    }
    // A character expression whose length depends on the data reports a length of 0 or less, which
    // lands here.
    if (keyLength < 1 || keyLength > int(kExprSize))
        throw Error("The key expression " + e.Text() + " cannot be a Clipper index key: " +
                    (keyLength < 1 ? "its length depends on the data" : "its keys are longer than 256 characters"));
    // The text must leave room for a NUL within its 256 bytes.
    if (e.Text().size() >= kExprSize) throw Error("The key expression " + e.Text() + " is too long for a Clipper index");
    int item = keyLength + 8;
    // Half is chosen so that 2 × half entries plus the trailing slot fit. A 10-byte key gives
    // entries of 18 bytes and 1022 / 20 = 51 slots, so half = (51 - 1) / 2 = 25 and pages hold 50.
    int half = ((int(kPage) - 2) / (item + 2) - 1) / 2;
    std::string bytes(2 * kPage, '\0');
    // Signature 6; bytes 8 to 11 stay zero, the empty unused list.
    PutLe16(bytes.data(), 6);
    PutLe16(bytes.data() + 2, 1);
    PutLe32(bytes.data() + 4, uint32_t(kPage));
    PutLe16(bytes.data() + 12, uint16_t(item));
    PutLe16(bytes.data() + 14, uint16_t(keyLength));
    PutLe16(bytes.data() + 16, uint16_t(decimals));
    PutLe16(bytes.data() + 18, uint16_t(2 * half));
    PutLe16(bytes.data() + 20, uint16_t(half));
    std::memcpy(bytes.data() + kExprAt, e.Text().data(), e.Text().size());
    bytes[kUniqueAt] = unique ? 1 : 0;
    // The root: an empty leaf with its slot table.
    size_t slots = 2 + 2 * (2 * half + 1);
    // Page 1 keeps a count of 0 and zero children, so it parses as an empty leaf. The table is
    // needed because ParseNode rejects slot offsets below 2.
    for (int i = 0; i <= 2 * half; ++i) PutLe16(bytes.data() + kPage + 2 + 2 * i, uint16_t(slots + size_t(i * item)));
    return bytes;
}

void CreateNtx(const std::string& path, const std::string& keyExpression, const IndexContext& ctx, bool unique) {
    ReplaceFileAtomically(path, NtxImage(keyExpression, ctx, unique));
}

}  // namespace engine
