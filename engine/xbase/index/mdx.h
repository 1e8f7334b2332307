// dBASE IV / dBASE 7 production indexes (.mdx): the parts other code and the
// tests use besides OpenMdxFile.
#pragma once

#include <string>
#include <vector>

#include "engine/xbase/index/index_file.h"

namespace engine {

// The 12-byte number a numeric key of an .mdx stores: byte 0 is 52 plus the
// position of the decimal point counted in digits from the first significant
// one, byte 1 holds the digit count (bits 2-6), a 1 in bit 0 and the sign in
// bit 7, and the digits follow two to a byte, high nibble first.
std::string MdxNumberKey(double value);
// The value of such a key (for messages and tests).
double MdxNumberValue(const std::string& key);

// One tag of a new .mdx.
struct MdxTagDef {
    std::string Name;            // up to 10 characters
    std::string KeyExpression;
    std::string ForExpression;   // empty for none
    bool Unique = false;
    bool Descending = false;
    // Bytes of a character key; 0 takes the expression's fixed length (a
    // key of varying length, TRIM(NAME) + CITY, needs one).
    int KeyLength = 0;
};

// Writes a new, empty production index at `path` for a table named
// `tableName` with the given tags (parsed against ctx.Fields to learn each
// key's type and length); blockSize is a multiple of 512. Fill it with
// PlanRebuild. Throws engine::Error on an expression it cannot read.
void CreateMdx(const std::string& path, const std::string& tableName, const std::vector<MdxTagDef>& tags,
               const IndexContext& ctx, int blockSize = 1024);
// The bytes CreateMdx writes.
std::string MdxImage(const std::string& tableName, const std::vector<MdxTagDef>& tags, const IndexContext& ctx,
                     int blockSize = 1024);

}  // namespace engine
