// Settings kept per table file (remembered code page, column widths, attached
// index files): one key per file under a group.
#pragma once

#include <QFileInfo>
#include <QString>

// The key for `fullName` under `group`. The absolute path names the file;
// "/" would nest settings groups, so the path is percent-encoded into one key.
inline QString FileSettingsKey(const QString& group, const QString& fullName) {
    QString path = QFileInfo(fullName).absoluteFilePath();
    return group + QLatin1Char('/') + QString::fromLatin1(path.toUtf8().toPercentEncoding());
}
