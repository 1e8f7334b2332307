// Empty FoxPro index files for fixtures: the headers and expressions a
// program leaves after INDEX ON with no records, every tree an empty root
// leaf, for OpenCdxFile to fill (PlanRebuild or PlanChange).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testutil {

struct CdxTagSpec {
    std::string name, key, forClause;
    int keyLength;
    uint8_t options = 0;  // engine::kCdxUnique, kCdxCandidate
    bool descending = false;
    bool character = true;  // keys compressed by blanks (else by zero bytes)
};

// A structural .cdx holding the tags, headers in the order given.
std::string EmptyCdx(const std::vector<CdxTagSpec>& tags);
// A compact single-key .idx.
std::string EmptyIdx(const CdxTagSpec& tag);

}  // namespace testutil
