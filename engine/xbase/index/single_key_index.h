// Single-key index files: dBASE III .ndx and Clipper .ntx. Both hold one
// B-tree of (key, record number) entries in fixed-size pages; they differ in
// page layout, key encoding and tree shape (.ndx keeps every entry in its
// leaves and copies of the leaves' last keys above them, .ntx stores each
// entry once, on any level). This header gives the creators to everyone and
// the common machinery to ndx.cpp and ntx.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/coding.h"
#include "engine/io/page_work.h"
#include "engine/xbase/index/index_file.h"

namespace engine {

// Write a new, empty index file at `path` (an existing file is replaced)
// whose key is `keyExpression` over ctx.Fields. Throw engine::Error naming
// the expression when it cannot be an index key of that format.
void CreateNdx(const std::string& path, const std::string& keyExpression, const IndexContext& ctx, bool unique);
void CreateNtx(const std::string& path, const std::string& keyExpression, const IndexContext& ctx, bool unique);
// The bytes the creators write.
std::string NdxImage(const std::string& keyExpression, const IndexContext& ctx, bool unique);
std::string NtxImage(const std::string& keyExpression, const IndexContext& ctx, bool unique);

namespace single_key {

// One entry of a page: the key, its record (0 in .ndx branch pages) and the
// page below it (0 in leaves). `Right` of a node is the page after its last
// entry; a node is a leaf when it is 0.
struct Item {
    std::string Key;
    uint32_t RecNo = 0;
    uint32_t Child = 0;
};

struct Node {
    std::vector<Item> Items;
    uint32_t Right = 0;
    bool Leaf() const { return Right == 0; }
};

// What a format tells the shared tree code.
class Format {
public:
    virtual ~Format() = default;
    virtual const std::string& FilePath() const = 0;
    virtual size_t PageSize() const = 0;
    // Throws IndexDamaged naming the file when `ref` (a block number or a
    // file offset, as the format's pointers hold it) cannot name a page of
    // the index as its header describes it.
    virtual void CheckRef(uint32_t ref) const = 0;
    // Parses and checks the PageSize() bytes of page `ref`. Throws
    // IndexDamaged naming the file and the page.
    virtual Node ParseNode(uint32_t ref, const uint8_t* bytes) const = 0;
    virtual std::string EncodeNode(const Node& node) const = 0;
    virtual uint64_t OffsetOf(uint32_t ref) const = 0;
    // A page for a new node, taken in `work` (its bytes are then put by the
    // tree code); a node that is gone.
    virtual uint32_t NewPage(PageWork& work) = 0;
    virtual void FreePage(PageWork& work, uint32_t ref) = 0;
    virtual int Compare(std::string_view a, std::string_view b) const = 0;
    virtual size_t MaxItems() const = 0;
};

// The parsed nodes of the pages one change reads in a PageWork, which holds
// their bytes and is where changed nodes are put back.
class Nodes {
public:
    Nodes(Format& format, PageWork& work) : format_(format), work_(work) {}
    // The node at `ref`, read through the work and checked (its keys in
    // order) when first asked for.
    Node& Get(uint32_t ref);
    uint32_t Create();        // a new empty node, written with the plan
    void Free(uint32_t ref);  // forgets the node; the format decides what becomes of the page
    void Touch(uint32_t ref) { nodes_.at(ref).changed = true; }
    Format& Fmt() const { return format_; }
    PageWork& Work() const { return work_; }
    // Puts every changed node into the work.
    void Flush();

private:
    struct Parsed {
        Node node;
        bool changed = false;
    };
    Format& format_;
    PageWork& work_;
    std::map<uint32_t, Parsed> nodes_;
    std::set<uint32_t> freed_;  // pages this change gave up
};

// A step of a path from the root: the page and the child taken (or, on the
// last page, the entry).
struct Step {
    uint32_t ref;
    size_t idx;
};

// Tree shapes. Each works on the nodes from the root `root` (changed by
// splits and shrinking) and needs no other knowledge of the file.
struct Tree {
    Nodes& Pages;
    uint32_t& Root;
    bool Copies;  // .ndx: entries in leaves only, branch keys copy each child's last key
    // Adds the entry after the entries of equal key. `appending`: entries
    // come in key order (a rebuild), so pages are split to stay full.
    void Insert(const std::string& key, uint32_t recno, bool appending);
    // False when the entry is not there.
    bool Remove(const std::string& key, uint32_t recno);
    bool Contains(const std::string& key);

private:
    void RemoveFromLeaf(std::vector<Step>& path);
    void RemoveEntry(std::vector<Step>& path);
    void FixEmpty(std::vector<Step>& path, size_t level);
    void NewLastKey(const std::vector<Step>& path, size_t level, const std::string& key);
    void RefuseOnPath(const std::vector<Step>& path, size_t level, uint32_t ref) const;
};

// The common part of both formats' IndexFile: the key expression, changes,
// rebuilds and the checks against the table.
class Index : public IndexFile, protected Format {
public:
    const std::vector<IndexOrder>& Orders() const override { return orders_; }
    void ForEachKey(size_t order, const std::function<bool(std::string_view key, uint32_t recno)>& fn) override;
    std::optional<std::string> KeyOf(size_t order, const XbaseRecord& record) override;
    bool ForEachKeyFrom(size_t order, std::string_view from,
                        const std::function<bool(std::string_view key, uint32_t recno)>& fn) override;
    void PlanChange(uint32_t recno, const XbaseRecord* before, const XbaseRecord* after, IndexPlan& plan) override;
    void PlanRebuild(RecordSource& records, IndexPlan& plan) override;
    std::vector<std::string> Check(RecordSource* records) override;

protected:
    const std::string& FilePath() const override { return file_.Path(); }
    // Sets the expressions (throwing a sentence naming the file on failure).
    void ParseExpressions(const std::string& key, const std::string& forExpr, const IndexContext& ctx);
    std::string Fail(const std::string& what) const;  // "<file>: what"
    // The file's one order, named after the file, for the parsed expressions.
    void SetOrder(int keyLength, bool unique, bool descending);
    virtual std::string EncodeKey(const XbaseValue& v) const = 0;
    // A key as a fault message shows it.
    virtual std::string ShowKey(std::string_view key) const;
    // Reads the header's root and page bookkeeping afresh: through `work`
    // on the write path (the change's own earlier writes seen, the file's
    // end as the change made it), else from the file as it is now.
    virtual void LoadHeader(PageWork* work) = 0;
    // The page at `ref` from the file as it is now (the read path).
    virtual Node ReadNode(uint32_t ref) = 0;
    // The header bytes a change writes (counters, root, free list), after
    // the pages.
    virtual void EmitHeader(IndexPlan& plan) = 0;
    // The header page of a rebuilt file, edited in `work`.
    virtual void PutRebuiltHeader(PageWork& work) = 0;
    // Starts an empty tree in memory for a rebuild.
    virtual void ResetForRebuild() = 0;

    // The first `size` bytes of the header, read through `work` when there is
    // one (the whole header page then), else from the file; `tooShort` is
    // the fault when the file is shorter.
    std::string HeaderBytes(PageWork* work, size_t size, const std::string& tooShort);
    // The file's end: as `work` sees it, else as it is now.
    uint64_t FileEnd(PageWork* work) const { return work ? work->End() : file_.Size(); }
    // Where a page of a rebuilt file goes: after the pages put so far.
    uint64_t RebuildPage(PageWork& work) const;
    // Checks the page bookkeeping beyond the tree (free list, unused
    // pages); `used` are the tree's pages.
    virtual void CheckPages(const std::map<uint32_t, bool>& used, std::vector<std::string>& faults) = 0;

    // Walks the tree in order. With faults == nullptr a damaged page throws;
    // otherwise each fault is noted and the damaged part skipped. `pages`
    // collects every page reached.
    void Walk(const std::function<bool(std::string_view, uint32_t)>& fn, std::vector<std::string>* faults,
              std::map<uint32_t, bool>* pages);

    std::vector<IndexOrder> orders_;
    std::optional<XbaseExpression> key_;
    std::optional<XbaseExpression> for_;
    bool copies_ = false;  // tree shape, see Tree::Copies
    uint32_t root_ = 0;
    bool rebuilding_ = false;  // pages are handed out for a file written anew

private:
    void WalkNode(uint32_t ref, int depth, int& leafDepth, const std::string* lo, const std::string* hi,
                  const std::function<bool(std::string_view, uint32_t)>& fn, std::vector<std::string>* faults,
                  std::map<uint32_t, bool>& pages, std::string& last, bool& haveLast, bool& stop);
};

}  // namespace single_key
}  // namespace engine
