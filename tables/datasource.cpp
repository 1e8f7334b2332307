#include "tables/datasource.h"

TDataSource::TDataSource(engine::Table* dataSet, QObject* parent) : QObject(parent), dataSet_(dataSet) {
    if (dataSet_) dataSet_->AddObserver(this);
}

TDataSource::~TDataSource() { Detach(); }

void TDataSource::Detach() {
    if (dataSet_) dataSet_->RemoveObserver(this);
    dataSet_ = nullptr;
}

void TDataSource::UpdateRecord() {
    if (OnUpdateRecord) OnUpdateRecord();
}

void TDataSource::DiscardEditor() {
    if (OnDiscardEditor) OnDiscardEditor();
}

void TDataSource::TableChanged(engine::Table&, engine::TableEvent event) {
    if (event == engine::TableEvent::RowCountChanged) {
        // The table found out while a widget was reading rows (painting the
        // grid, say) that it has fewer than it counted: the widgets follow
        // once that reading is over, never in the middle of it.
        if (!rowCountPending_) {
            rowCountPending_ = true;
            QMetaObject::invokeMethod(
                this,
                [this] {
                    rowCountPending_ = false;
                    if (dataSet_) emit DataChanged(int(engine::TableEvent::RowCountChanged));
                },
                Qt::QueuedConnection);
        }
        return;
    }
    emit DataChanged(int(event));
}
