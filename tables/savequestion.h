// The question a table window asks before it closes while its current record
// holds changes that were not posted: "Save changes to the current record?"
// with Yes (post), No (drop the changes) and Cancel (stay open).
#pragma once

#include <QString>

class QWidget;
class TDBGrid;
namespace engine {
class Table;
}

// True when the current record of `data` has changes that closing would
// lose: a record being edited or inserted that was changed, or text in the
// grid's cell editor that differs from the cell.
bool HasUnpostedChanges(const engine::Table& data, const TDBGrid& grid);

// Settles the current record before its window closes. Returns true when the
// window may close: nothing was changed; Yes and the post succeeded; or No
// (the changes are dropped). Returns false on Cancel, or when Yes could not
// post (the engine's message has been shown, the record stays in editing).
// `table` names the window's file in the question.
bool SettleRecordBeforeClose(engine::Table& data, TDBGrid& grid, const QString& table, QWidget* parent);
