// TDataSource: links one engine::Table to the widgets that show it (the grid
// and the navigator). It is the table's one observer and passes its events on
// as a Qt signal, so the widgets redraw without polling.
//
// It also carries the two hooks a data-aware grid needs around navigator
// commands: UpdateRecord (write the text of an open cell editor into the
// record before posting or moving) and DiscardEditor (drop it before
// cancelling, deleting or closing).
#pragma once

#include <QObject>

#include <functional>

#include "engine/table/table.h"

class TDataSource : public QObject, public engine::TableObserver {
    Q_OBJECT
public:
    explicit TDataSource(engine::Table* dataSet, QObject* parent = nullptr);
    ~TDataSource() override;

    engine::Table* DataSet() const { return dataSet_; }
    // Typing into the grid starts editing the current record.
    bool AutoEdit = true;

    // Set by the grid. UpdateRecord may throw (the cell's text does not suit
    // its field); the command that asked for it is then skipped.
    std::function<void()> OnUpdateRecord;
    std::function<void()> OnDiscardEditor;
    void UpdateRecord();
    void DiscardEditor();

    // Stops listening to the table (before the table goes away).
    void Detach();

    void TableChanged(engine::Table& table, engine::TableEvent event) override;

signals:
    void DataChanged(int event);  // an engine::TableEvent

private:
    engine::Table* dataSet_;
    bool rowCountPending_ = false;
};
