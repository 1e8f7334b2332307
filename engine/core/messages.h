// Messages for failures that every driver reports alike, so that a user (and
// a script reading varnock-cli's errors) sees one text for one failure
// whatever the table's format.
#pragma once

#include <string>

namespace engine {

// Another editor holds the record's lock.
inline constexpr const char* kRecordLocked = "Record locked by another user.";
// The record was changed or deleted between reading it and writing it.
inline constexpr const char* kRecordChanged = "The record has been changed by another user.";
inline constexpr const char* kRecordDeleted = "The record has been deleted by another user.";

// A deleted record shown among the others is read-only until it is recalled.
inline constexpr const char* kDeletedRecordReadOnly = "The record is deleted; recall it to change it.";

inline std::string TypeMismatchMessage(const std::string& field) { return "Type mismatch for field '" + field + "'"; }
inline std::string ValueTooLongMessage(const std::string& field) { return "Value too long for field '" + field + "'"; }

// The table or one of its files is no longer the file that was opened
// (replaced, deleted, or rewritten with another layout).
inline std::string TableReplacedMessage(const std::string& file) {
    return "The file " + file + " was replaced or changed by another program; reopen the table. Nothing was saved.";
}

}  // namespace engine
