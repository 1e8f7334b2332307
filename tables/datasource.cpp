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

void TDataSource::TableChanged(engine::Table&, engine::TableEvent event) { emit DataChanged(int(event)); }
