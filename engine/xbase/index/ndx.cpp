// dBASE III .ndx: 512-byte blocks, block 0 the header.
//
// Header: u32 root block, u32 blocks in the file (the next new block), u32
// unused, u16 key length, u16 keys per block, u16 key type (0 character, 1
// numeric or date), u16 entry length (key + 8, rounded up to 4), byte 22
// unused, byte 23 unique, the key expression from byte 24.
// Block: u32 key count, then entries of u32 child block, u32 record, key.
// Records live in the leaves only; a branch entry's key is the last key of
// its child, and after the last entry a branch holds one more child block
// (the keys above all others). Numeric keys are IEEE doubles, date keys the
// Julian day number as a double. There is no list of free blocks: a block
// that falls out of the tree stays unused until the index is rebuilt.
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "engine/core/codepage.h"
#include "engine/xbase/index/single_key_index.h"

namespace engine {
namespace {

using namespace single_key;

// Every block, the header included, is 512 bytes, so block n starts at byte n × 512 and block
// numbers serve directly as page references.
constexpr size_t kBlock = 512;
// The key expression text starts at header byte 24 and runs to a NUL or to the end of the header
// block.
constexpr size_t kExprAt = 24;

// Reads the first 8 key bytes as a little-endian bit pattern, byte 7 the most significant, and
// reinterprets it as a double. The key must hold at least 8 bytes, which the constructor ensures
// by requiring a key length of 8 for numeric files.
double KeyNumber(std::string_view key) {
    uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = bits << 8 | uint8_t(key[size_t(i)]);
    return std::bit_cast<double>(bits);
}

// Inverse of KeyNumber, writing the lowest byte first. Negative zero is stored as plain zero so
// that equal values always give equal bytes, which matters wherever keys are compared as strings,
// as in PlanChange and Check.
std::string NumberKey(double v) {
    uint64_t bits = std::bit_cast<uint64_t>(v == 0 ? 0.0 : v);  // no negative zero
    std::string out(8, '\0');
    for (size_t i = 0; i < 8; ++i, bits >>= 8) out[i] = char(bits & 0xFF);
    return out;
}

class NdxFile final : public Index {
public:
    // Validates the header layout, then the key expression against the header's key type. It sets
    // copies_ because here a branch key repeats the last key of its child and records sit only in
    // leaves.
    NdxFile(const std::string& path, const IndexContext& ctx) {
        file_.Open(path, ctx.Writable);
        char h[kBlock];
        if (file_.ReadAt(0, h, kBlock) < kBlock) throw Error(Fail("is too short to be a dBASE index (.ndx)"));
        const auto* u = reinterpret_cast<const uint8_t*>(h);
        keyLength_ = Le16(u + 12);
        keysPerBlock_ = Le16(u + 14);
        keyType_ = Le16(u + 16);
        entryLength_ = Le16(u + 18);
        bool unique = u[23] != 0;
        // A block holds a 4-byte count, the entries and a 4-byte trailing child, hence 8 + keys ×
        // entry length. For a 10-byte key the entry is 20 bytes and 25 keys give 8 + 500 = 508,
        // which fits. Numeric keys must be exactly the 8 bytes of a double.
        if (keyLength_ < 1 || keyLength_ > 488 || entryLength_ < keyLength_ + 8 || keyType_ > 1 ||
            (keyType_ == 1 && keyLength_ != 8) || keysPerBlock_ < 2 || 8 + keysPerBlock_ * entryLength_ > kBlock)
            throw Error(Fail("the header is damaged (key length " + std::to_string(keyLength_) + ", " +
                             std::to_string(keysPerBlock_) + " keys of " + std::to_string(entryLength_) +
                             " bytes per block, key type " + std::to_string(keyType_) + ")"));
        // Reads root and block count straight from the file, since no change is pending while the
        // file is being opened.
        LoadHeader(nullptr);
        std::string expr(h + kExprAt, strnlen(h + kExprAt, kBlock - kExprAt));
        ParseExpressions(expr, "", ctx);
        XbaseValue::Type type = key_->ResultType();
        // Dates count as numeric because both are stored as doubles.
        bool numeric = type == XbaseValue::Numeric || type == XbaseValue::Date;
        if (type != XbaseValue::Character && !numeric)
            throw Error(Fail("the key expression " + expr + " gives keys a dBASE index cannot hold"));
        // The expression's result type must agree with the key type in the header, so a character
        // expression is never run against numeric keys or the reverse.
        if (numeric != (keyType_ == 1))
            throw Error(Fail("the key expression " + expr + " gives " + (numeric ? "numeric" : "character") +
                             " keys, but the file holds " + (keyType_ == 1 ? "numeric" : "character") + " keys"));
        // This format keeps no descending flag.
        SetOrder(int(keyLength_), unique, false);
        copies_ = true;
    }

protected:
    // With a PageWork the header is read as the pending change sees it, so a root or block count
    // moved earlier in that change is used. Only the first 8 bytes, root and block count, are read
    // here.
    void LoadHeader(PageWork* work) override {
        const std::string h = HeaderBytes(work, 8, "is too short to be a dBASE index (.ndx)");
        const auto* u = reinterpret_cast<const uint8_t*>(h.data());
        root_ = Le32(u);
        blocks_ = Le32(u + 4);
        // The loaded values let EmitHeader skip the header write when a change moved neither of
        // them.
        loadedRoot_ = root_;
        loadedBlocks_ = blocks_;
        uint64_t size = FileEnd(work);
        // The count may run one block past the file's end but no further: a fresh 1024-byte image
        // counts 2 blocks (1024 ≤ 1536), and 3 would still pass. The root must not be block 0, the
        // header, and must lie below the count.
        if (blocks_ < 2 || uint64_t(blocks_) * kBlock > size + kBlock || root_ < 1 || root_ >= blocks_)
            throw IndexDamaged(Fail("the header is damaged (root block " + std::to_string(root_) + " of " +
                             std::to_string(blocks_) + " blocks in a file of " + std::to_string(size) + " bytes)"));
    }

    size_t PageSize() const override { return kBlock; }

    // Block 0 is the header, and blocks at or past the header's count were never handed out, so
    // neither can be a tree page.
    void CheckRef(uint32_t ref) const override {
        if (ref == 0 || ref >= blocks_) throw IndexDamaged(Fail("a branch page points to block " + std::to_string(ref) +
                                                         ", outside the index"));
    }

    Node ReadNode(uint32_t ref) override {
        CheckRef(ref);
        uint8_t b[kBlock];
        if (file_.ReadAt(OffsetOf(ref), b, kBlock) < kBlock)
            throw IndexDamaged(Fail("the page at offset " + std::to_string(OffsetOf(ref)) + " is cut short"));
        return ParseNode(ref, b);
    }

    // Whether a block is a branch follows from the child field of its first entry.
    Node ParseNode(uint32_t ref, const uint8_t* b) const override {
        std::string where = "the page at offset " + std::to_string(OffsetOf(ref));
        uint32_t count = Le32(b);
        if (count > keysPerBlock_)
            throw IndexDamaged(Fail(where + " claims " + std::to_string(count) + " keys, more than a block holds"));
        Node n;
        // With no keys, the word at byte 4 is the trailing child itself, so an empty block is a
        // branch exactly when it names a child, and an empty leaf reads as zero there.
        bool branch = Le32(b + 4) != 0;
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* e = b + 4 + i * entryLength_;
            Item it{std::string(reinterpret_cast<const char*>(e + 8), keyLength_), Le32(e + 4), Le32(e)};
            if ((it.Child != 0) != branch) throw IndexDamaged(Fail(where + " mixes leaf and branch entries"));
            n.Items.push_back(std::move(it));
        }
        if (branch) {
            // For a block with 3 entries of 20 bytes, the trailing child sits at 4 + 60 = 64.
            n.Right = Le32(b + 4 + count * entryLength_);
            if (n.Right == 0) throw IndexDamaged(Fail(where + " lacks the block after its last key"));
        }
        return n;
    }

    // The block starts zeroed, so unused entry space and a leaf's trailing word stay zero; that
    // zero is what makes ParseNode read an empty leaf as a leaf.
    std::string EncodeNode(const Node& n) const override {
        std::string b(kBlock, '\0');
        PutLe32(b.data(), uint32_t(n.Items.size()));
        size_t at = 4;
        for (const Item& it : n.Items) {
            PutLe32(b.data() + at, it.Child);
            // Branch entries get record 0, since records live in the leaves only.
            PutLe32(b.data() + at + 4, it.Child ? 0 : it.RecNo);
            std::memcpy(b.data() + at + 8, it.Key.data(), keyLength_);
            at += entryLength_;
        }
        if (!n.Leaf()) PutLe32(b.data() + at, n.Right);
        return b;
    }

    uint64_t OffsetOf(uint32_t ref) const override { return uint64_t(ref) * kBlock; }
    // New blocks go where the header's block count says the file ends; a
    // count short of the file's end is refused rather than handing out
    // blocks that may be in use.
    uint32_t NewPage(PageWork& work) override {
        // The header's block count is the next block to hand out, so its byte offset is count ×
        // 512.
        const uint64_t next = uint64_t(blocks_) * kBlock;
        // A file longer than its count may hold blocks in use, so outside a rebuild such a count
        // is refused. During a rebuild the file has been cut back to the header and the count
        // reset, so the check does not apply.
        if (!rebuilding_ && next < work.End())
            throw IndexDamaged(Fail("the header counts " + std::to_string(blocks_) + " blocks in a file of " +
                                    std::to_string(work.End()) + " bytes: block " + std::to_string(blocks_) +
                                    " may be in use and is not handed out"));
        const uint64_t at = rebuilding_ ? RebuildPage(work) : work.Extend(kBlock, kBlock, kBlock, next);
        if (at / kBlock >= UINT32_MAX) throw Error(Fail("is too large for a dBASE index"));
        // The count moves one past the new block: with 5 blocks, a new block at byte 2560 is block
        // 5 and the count becomes 6, which EmitHeader or PutRebuiltHeader writes later.
        blocks_ = uint32_t(at / kBlock) + 1;
        return blocks_ - 1;
    }
    // Nothing is recorded: the block stays counted and unused until a rebuild.
    void FreePage(PageWork&, uint32_t) override {}
    size_t MaxItems() const override { return keysPerBlock_; }

    // Numeric keys compare as doubles, because the bytes of a little-endian double do not sort in
    // value order. Character keys compare bytewise over the full key length, padding included.
    int Compare(std::string_view a, std::string_view b) const override {
        if (keyType_ == 1) {
            double x = KeyNumber(a), y = KeyNumber(b);
            return x < y ? -1 : x > y ? 1 : 0;
        }
        int c = std::memcmp(a.data(), b.data(), keyLength_);
        return c < 0 ? -1 : c > 0 ? 1 : 0;
    }

    std::string EncodeKey(const XbaseValue& v) const override {
        if (v.type == XbaseValue::Numeric) return NumberKey(v.n);
        // A blank date (day 0) is stored as 0.0, which sorts before every real date. Other dates
        // store the day number shifted by kJulianOfDayZero.
        if (v.type == XbaseValue::Date) return NumberKey(v.day == 0 ? 0.0 : double(v.day) + kJulianOfDayZero);
        std::string s = v.s;
        // Character keys are padded with spaces or cut to the key length, so every key fills its
        // slot exactly.
        s.resize(keyLength_, ' ');
        return s;
    }

    std::string ShowKey(std::string_view key) const override {
        if (keyType_ != 1) return Index::ShowKey(key);
        char buf[64];
        // Numeric keys are shown as the shortest decimal that reads back as the same double.
        auto r = std::to_chars(buf, buf + sizeof buf, KeyNumber(key));
        return std::string(buf, r.ptr);
    }

    // Only root and block count are written, as header bytes 0 to 7, and only when one of them
    // changed.
    void EmitHeader(IndexPlan& plan) override {
        if (root_ == loadedRoot_ && blocks_ == loadedBlocks_) return;
        std::string h(8, '\0');
        PutLe32(h.data(), root_);
        PutLe32(h.data() + 4, blocks_);
        plan.Writes.push_back({0, h});
    }

    void PutRebuiltHeader(PageWork& work) override {
        // Edits the header block the work already holds, so key length, expression and flags stay
        // as they were.
        std::string& h = work.Edit(0, kBlock);
        PutLe32(h.data(), root_);
        PutLe32(h.data() + 4, blocks_);
    }

    // Only the header block is counted, so the first block the rebuild hands out is block 1.
    void ResetForRebuild() override { blocks_ = 1; }

    void CheckPages(const std::map<uint32_t, bool>&, std::vector<std::string>&) override {
        // Blocks outside the tree are lost space, not damage: the format
        // has no list of free blocks.
    }

private:
    uint32_t keyLength_ = 0;
    uint32_t keysPerBlock_ = 0;
    uint32_t keyType_ = 0;
    uint32_t entryLength_ = 0;
    uint32_t blocks_ = 0;
    uint32_t loadedRoot_ = 0;
    uint32_t loadedBlocks_ = 0;
};

}  // namespace

std::unique_ptr<IndexFile> OpenNdxFile(const std::string& path, const IndexContext& ctx) {
    return std::make_unique<NdxFile>(path, ctx);
}

// Builds a complete two-block file: the header with root 1 and a count of 2, and block 1 left all
// zeros, which reads as an empty leaf.
std::string NdxImage(const std::string& keyExpression, const IndexContext& ctx, bool unique) {
    const CodePage& cp = ctx.Codepage ? *ctx.Codepage : CodePage::Ansi();
    XbaseExpression e = XbaseExpression::Parse(keyExpression, ctx.Fields, ctx.Alias, cp);
    XbaseValue::Type type = e.ResultType();
    uint16_t keyLength = 8;
    uint16_t keyType = 1;
    if (type == XbaseValue::Character) {
        keyType = 0;
        int n = e.ResultLength();
        // A result length below 1 means the length depends on the data, which a fixed key slot
        // cannot hold.
        if (n < 1 || n > 100)
            throw Error("The key expression " + e.Text() + " cannot be a dBASE index key: " +
                        (n < 1 ? "its length depends on the data" : "its keys are longer than 100 characters"));
        keyLength = uint16_t(n);
    } else if (type != XbaseValue::Numeric && type != XbaseValue::Date) {
        throw Error("The key expression " + e.Text() + " cannot be a dBASE index key: it is neither text, a number nor a date");
    }
    // The expression text needs room for a terminating NUL before the header block ends.
    if (e.Text().size() >= kBlock - kExprAt) throw Error("The key expression " + e.Text() + " is too long for a dBASE index");
    // The entry length is the key plus 8 bytes of child and record, rounded up to a multiple of 4:
    // a 10-byte key gives 18, rounded to 20, and a numeric key gives 16.
    uint16_t entry = uint16_t((keyLength + 8 + 3) / 4 * 4);
    std::string bytes(2 * kBlock, '\0');
    PutLe32(bytes.data(), 1);
    PutLe32(bytes.data() + 4, 2);
    PutLe16(bytes.data() + 12, keyLength);
    // Keys per block leave 8 bytes for the count and the trailing child: 504 / 20 = 25 for a
    // 10-byte key, and 504 / 16 = 31 for numbers.
    PutLe16(bytes.data() + 14, uint16_t((kBlock - 8) / entry));
    PutLe16(bytes.data() + 16, keyType);
    PutLe16(bytes.data() + 18, entry);
    bytes[23] = unique ? 1 : 0;
    std::memcpy(bytes.data() + kExprAt, e.Text().data(), e.Text().size());
    return bytes;
}

void CreateNdx(const std::string& path, const std::string& keyExpression, const IndexContext& ctx, bool unique) {
    ReplaceFileAtomically(path, NdxImage(keyExpression, ctx, unique));
}

}  // namespace engine
