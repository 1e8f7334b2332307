// Index orders and index files in the table window: the order chooser's
// entries, the index files a user attaches to a table (remembered per table
// and handed to every later open), and the rule that an attached file lies in
// the table's folder. The window's commands that use them are TMDIChild's
// ChooseOrder, AttachIndex, DetachIndexFiles and ReindexTable
// (tables/indexcommands.cpp).
#pragma once

#include <QString>
#include <QStringList>

#include <string>
#include <vector>

#include "engine/table/driver.h"

// The chooser's entries: the table's own order, and an index order as
// "TAG (KEY EXPRESSION)".
QString RecordOrderTitle();
QString OrderTitle(const engine::TableOrder& order);

// The file dialog's filter for index files.
QString IndexFileFilter();

// The index files attached to table `fullName`: their names in the table's
// folder, in the order they were attached. Remembering an empty list forgets.
QStringList RememberedIndexes(const QString& fullName);
void RememberIndexes(const QString& fullName, const QStringList& names);

// The name of the index file `path` when it lies in the folder of table
// `fullName`; otherwise throws engine::Error naming both folders.
QString IndexNameInTableFolder(const QString& fullName, const QString& path);

// The paths to open table `directory` + ... with (OpenOptions::Indexes): the
// attached files `names` that are still there. `directory` is the table's
// directory part as the window got it (ending with "/", or empty).
std::vector<std::string> IndexPaths(const QString& directory, const QStringList& names);
