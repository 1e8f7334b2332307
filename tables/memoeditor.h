// TMemoEditor: reads and edits one memo or blob field of a table's current
// record in full. A memo shows in a multi-line text editor, its line breaks
// kept; a blob shows as a picture where it holds an image Qt reads (BMP, PNG,
// JPEG, GIF, also after the 8-byte prefix Paradox puts before a graphic),
// else as a hex dump. "Save to file…" writes the value out, "Load from file…"
// replaces it. A memo holding binary data (a picture kept in a text memo)
// shows as a blob does, read-only, with its kind and size. OK puts the value
// into the record (which is then being edited and is posted as any edit);
// Cancel changes nothing. In a memo's text Tab moves the focus, Ctrl+Tab
// types a tab and Ctrl+Enter is OK.
#pragma once

#include <QByteArray>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QString>

#include "engine/core/types.h"

class QScrollArea;
namespace engine {
class Table;
}

// Fields the memo editor opens: memos and every kind of blob.
bool IsMemoField(engine::FieldType type);
bool IsBlobField(engine::FieldType type);

class TMemoEditor : public QDialog {
    Q_OBJECT
public:
    // Shows field `field` of the current record of `data`; the table must be
    // open with a current record.
    TMemoEditor(engine::Table& data, int field, QWidget* parent = nullptr);

    QPlainTextEdit* Text = nullptr;   // a memo
    QLabel* Picture = nullptr;        // a blob holding an image
    QPlainTextEdit* Hex = nullptr;    // any other blob
    // Set for a memo that holds binary data (a picture): its size and kind.
    QLabel* BinaryNote = nullptr;
    QPushButton* SaveButton = nullptr;
    QPushButton* LoadButton = nullptr;
    QDialogButtonBox* Buttons = nullptr;

    // Writes the value to a file (a memo as UTF-8 text, an image from its
    // first byte, other blobs whole), or replaces it by a file's contents.
    // Both throw engine::Error with the user's message on failure.
    void SaveToFile(const QString& path) const;
    void LoadFromFile(const QString& path);

    // Puts a changed value into the record; a value the field refuses is
    // shown and the dialog stays open.
    void accept() override;

    // Where an image Qt reads begins inside blob bytes, or -1.
    static qsizetype ImageOffset(const QByteArray& bytes);
    // What binary bytes in a memo are: their kind and size.
    static QString BinaryText(const QByteArray& bytes);
    // Offset, hex bytes and printable characters, 16 bytes a line.
    static QString HexDump(const QByteArray& bytes);

protected:
    // The text's keys: Ctrl+Tab types a tab, Ctrl+Enter is OK.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void ShowBlob();
    void ChooseSaveFile();
    void ChooseLoadFile();

    QScrollArea* pictureArea_ = nullptr;
    engine::Table& data_;
    int field_;
    bool memo_;
    bool editable_;
    bool crlf_ = true;     // the memo's line breaks are CR LF
    QString original_;     // the memo as shown at first
    QByteArray bytes_;     // the blob
    bool blobChanged_ = false;
};

// The first lines of a memo, for a tooltip.
QString MemoPreview(const QString& text);
