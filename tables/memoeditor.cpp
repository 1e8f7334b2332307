/*
 * Builds the dialog that shows and edits one memo or blob field of the current record, plus
 * helpers that sort field types, preview memo text, find a picture inside bytes and dump bytes as
 * hex. The constructor reads the field value once and fixes the mode in memo_: either a text
 * editor holding the memo with CR LF folded to LF, or a picture area and hex view over a copy of
 * the bytes in bytes_. Save and Load go through ChooseSaveFile and ChooseLoadFile to SaveToFile
 * and LoadFromFile, run under Guarded. Only accept writes back to the table, and only a changed
 * value.
 */
#include "tables/memoeditor.h"

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QLocale>
#include <QPixmap>
#include <QScrollArea>
#include <QStringConverter>
#include <QVBoxLayout>

#include "engine/table/table.h"
#include "guibase/dialogframe.h"
#include "guibase/errorbox.h"

bool IsMemoField(engine::FieldType type) { return type == engine::ftMemo || type == engine::ftFmtMemo; }

bool IsBlobField(engine::FieldType type) {
    switch (type) {
    case engine::ftBlob:
    case engine::ftGraphic:
    case engine::ftParadoxOle:
    case engine::ftDBaseOle:
    case engine::ftTypedBinary:
        return true;
    default:
        return false;
    }
}

// Keeps at most 8 lines of at most 120 characters each, and marks each cut with "…". A 10-line
// memo gives its first 8 lines and then a line holding only "…". A 130-character line becomes its
// first 120 characters and "…". CR LF is folded first so that no line keeps a trailing CR.
QString MemoPreview(const QString& text) {
    constexpr int kLines = 8, kWidth = 120;
    QStringList lines = QString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")).split(QLatin1Char('\n'));
    const bool more = lines.size() > kLines;
    if (more) lines = lines.mid(0, kLines);
    for (QString& line : lines)
        if (line.size() > kWidth) line = line.left(kWidth) + QStringLiteral("…");
    QString preview = lines.join(QLatin1Char('\n'));
    if (more) preview += QStringLiteral("\n…");
    return preview;
}

namespace {

// Paradox keeps an 8-byte header before the picture of a graphic field.
constexpr qsizetype kKnownPrefixes[] = {0, 8};

// Looks at the 8 bytes from `at` for the BMP, PNG, JPEG or GIF signatures that BinaryText names.
// mid clips at the end of the array, so bytes that are too short simply do not match.
bool ImageSignatureAt(const QByteArray& b, qsizetype at) {
    const QByteArray s = b.mid(at, 8);
    return s.startsWith("BM") || s.startsWith("\x89PNG\r\n\x1a\n") || s.startsWith("\xff\xd8\xff") ||
           s.startsWith("GIF87a") || s.startsWith("GIF89a");
}

// Reads the file in one piece. A file that cannot be opened throws engine::Error with the path and
// Qt's reason, and LoadFromFile passes that error on.
QByteArray ReadWholeFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw engine::Error("Cannot open file " + path.toStdString() + ": " + f.errorString().toStdString());
    return f.readAll();
}

}  // namespace

// Tries offset 0 before offset 8, so a picture at the very start wins. A signature alone is not
// enough: the bytes from there must also decode as a QImage. Returns -1 when neither offset works,
// and always for empty bytes.
qsizetype TMemoEditor::ImageOffset(const QByteArray& bytes) {
    for (qsizetype at : kKnownPrefixes)
        if (ImageSignatureAt(bytes, at) && !QImage::fromData(bytes.mid(at)).isNull()) return at;
    return -1;
}

// Takes the kind from the first 4 bytes at the found offset. Anything that passed ImageOffset but
// is not BMP, PNG or GIF is JPEG, the only other signature accepted. The size counts every byte,
// including an 8-byte prefix.
QString TMemoEditor::BinaryText(const QByteArray& bytes) {
    const qsizetype at = ImageOffset(bytes);
    QString kind = QStringLiteral("binary data");
    if (at >= 0) {
        const QByteArray head = bytes.mid(at, 4);
        kind = head.startsWith("BM")     ? QStringLiteral("a BMP picture")
             : head.startsWith("\x89PNG") ? QStringLiteral("a PNG picture")
             : head.startsWith("GIF")    ? QStringLiteral("a GIF picture")
                                         : QStringLiteral("a JPEG picture");
    }
    QLocale locale = QLocale::system();
    // Group separators are forced on, so a large size reads like 1,234,567 in an English locale
    // whatever the locale's default options are.
    locale.setNumberOptions(locale.numberOptions() & ~QLocale::OmitGroupSeparator);
    return QStringLiteral("This memo holds %1 of %2 bytes, not text; it is shown read-only and can be saved to a file.")
        .arg(kind, locale.toString(bytes.size()));
}

// Each line is the offset as 8 hex digits, two spaces, the 16 bytes as two hex digits and a space
// each, a space, then the bytes as characters. Anything outside 32..126 shows as '.'. For 20 bytes
// the second line pads its 12 missing bytes with three spaces each, so its character column lines
// up.
QString TMemoEditor::HexDump(const QByteArray& bytes) {
    QString out;
    out.reserve(bytes.size() * 4 + 16);
    for (qsizetype line = 0; line < bytes.size(); line += 16) {
        out += QStringLiteral("%1  ").arg(line, 8, 16, QLatin1Char('0'));
        QString chars;
        for (qsizetype i = line; i < line + 16; ++i) {
            if (i < bytes.size()) {
                // Taken as unsigned so that bytes above 127 print as two hex digits, not as a
                // negative number.
                const auto c = uint8_t(bytes[i]);
                out += QStringLiteral("%1 ").arg(c, 2, 16, QLatin1Char('0'));
                chars += c >= 32 && c < 127 ? QChar(c) : QLatin1Char('.');
            } else {
                out += QStringLiteral("   ");
            }
        }
        out += QLatin1Char(' ') + chars + QLatin1Char('\n');
    }
    return out;
}

TMemoEditor::TMemoEditor(engine::Table& data, int field, QWidget* parent)
    : QDialog(parent), data_(data), field_(field) {
    SetDialogFrame(this);
    const engine::Field& f = data.Fields(field);
    memo_ = IsMemoField(f.DataType);
    // Also governs the buttons: Load is enabled and OK/Cancel replace Close only when this is
    // true.
    editable_ = data.CanModify() && !f.ReadOnly;
    setWindowTitle(QString::fromStdString(f.FieldName));
    setObjectName(QStringLiteral("MemoEditor"));
    resize(560, 400);

    auto* column = new QVBoxLayout(this);
    engine::Value v = data.GetValue(field);
    // A memo whose value comes back as Bytes takes the blob branch below. Clearing editable_
    // disables Load, leaves only Close and makes accept write nothing.
    if (memo_ && v.kind == engine::Value::Bytes) {
        // A memo holding a picture or other binary data: shown as what it is,
        // never edited as text; it can be saved to a file.
        memo_ = false;
        editable_ = false;
        BinaryNote = new QLabel(BinaryText(QByteArray::fromStdString(v.s)), this);
        BinaryNote->setObjectName(QStringLiteral("BinaryNote"));
        BinaryNote->setWordWrap(true);
        column->addWidget(BinaryNote);
    }
    if (memo_) {
        original_ = QString::fromStdString(v.kind == engine::Value::Text ? v.s : data.GetText(field));
        // A memo with no line break at all counts as CR LF, so lines typed into it are saved with
        // CR LF. Only a memo that already holds LF without CR keeps bare LF.
        crlf_ = original_.contains(QStringLiteral("\r\n")) || !original_.contains(QLatin1Char('\n'));
        Text = new QPlainTextEdit(this);
        Text->setObjectName(QStringLiteral("Text"));
        Text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
        // The editor only ever holds LF. accept turns it back into CR LF when crlf_ is set and
        // compares the result with original_, so an untouched memo writes nothing.
        Text->setPlainText(QString(original_).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
        Text->setReadOnly(!editable_);
        // Tab moves the focus on to the buttons; Ctrl+Tab puts a tab into the text.
        Text->setTabChangesFocus(true);
        Text->installEventFilter(this);
        column->addWidget(Text, 1);
    } else {
        // The dialog works on this copy. The table sees it only when accept runs after a load.
        bytes_ = QByteArray::fromStdString(v.s);
        Picture = new QLabel(this);
        Picture->setObjectName(QStringLiteral("Picture"));
        Picture->setAlignment(Qt::AlignCenter);
        pictureArea_ = new QScrollArea(this);
        pictureArea_->setWidget(Picture);
        pictureArea_->setWidgetResizable(true);
        Hex = new QPlainTextEdit(this);
        Hex->setObjectName(QStringLiteral("Hex"));
        Hex->setReadOnly(true);
        Hex->setLineWrapMode(QPlainTextEdit::NoWrap);
        Hex->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        column->addWidget(pictureArea_, 1);
        column->addWidget(Hex, 1);
        ShowBlob();
    }

    auto* row = new QHBoxLayout;
    SaveButton = new QPushButton(QStringLiteral("&Save to file…"), this);
    SaveButton->setObjectName(QStringLiteral("SaveButton"));
    LoadButton = new QPushButton(QStringLiteral("&Load from file…"), this);
    LoadButton->setObjectName(QStringLiteral("LoadButton"));
    LoadButton->setEnabled(editable_);
    // They never become default when focused, so Enter keeps going to OK or Close.
    for (QPushButton* b : {SaveButton, LoadButton}) b->setAutoDefault(false);
    Buttons = new QDialogButtonBox(editable_ ? QDialogButtonBox::Ok | QDialogButtonBox::Cancel : QDialogButtonBox::Close,
                                   this);
    row->addWidget(SaveButton);
    row->addWidget(LoadButton);
    row->addStretch(1);
    row->addWidget(Buttons);
    column->addLayout(row);

    connect(SaveButton, &QPushButton::clicked, this, [this] { Guarded([this] { ChooseSaveFile(); }); });
    connect(LoadButton, &QPushButton::clicked, this, [this] { Guarded([this] { ChooseLoadFile(); }); });
    // Goes to the override, which writes the value, not straight to QDialog::accept as Cancel
    // does.
    connect(Buttons, &QDialogButtonBox::accepted, this, &TMemoEditor::accept);
    connect(Buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    if (Text) Text->setFocus();
}

// Handles ShortcutOverride as well as KeyPress. Accepting the override keeps shortcuts of the
// dialog or window from taking Ctrl+Tab or Ctrl+Enter. The action runs only on the KeyPress that
// follows, so it happens once. The keypad modifier is masked so that keypad Enter counts.
bool TMemoEditor::eventFilter(QObject* watched, QEvent* event) {
    if (watched != Text || (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride))
        return QDialog::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
    const bool ctrlTab = key->key() == Qt::Key_Tab && mods == Qt::ControlModifier;
    const bool ctrlEnter = (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && mods == Qt::ControlModifier;
    if (!ctrlTab && !ctrlEnter) return QDialog::eventFilter(watched, event);
    event->accept();  // no shortcut behind the dialog takes these keys
    if (event->type() == QEvent::KeyPress) {
        // In a read-only memo Ctrl+Tab is still swallowed but inserts nothing.
        if (ctrlTab && !Text->isReadOnly()) Text->insertPlainText(QStringLiteral("\t"));
        else if (ctrlEnter) accept();
    }
    return true;
}

// Shows exactly one of the picture and the hex dump. It runs at construction and after each load,
// so a load can switch the view from one to the other.
void TMemoEditor::ShowBlob() {
    const qsizetype at = ImageOffset(bytes_);
    QImage image = at >= 0 ? QImage::fromData(bytes_.mid(at)) : QImage();
    pictureArea_->setVisible(!image.isNull());
    Hex->setVisible(image.isNull());
    if (!image.isNull()) {
        Picture->setPixmap(QPixmap::fromImage(image));
        Hex->clear();
    } else {
        Picture->clear();
        Hex->setPlainText(bytes_.isEmpty() ? QStringLiteral("(empty)") : HexDump(bytes_));
    }
}

// A memo is written from the editor as UTF-8 with LF breaks. An image found after a prefix (at >
// 0) is written without the prefix, so the file starts with the picture itself.
void TMemoEditor::SaveToFile(const QString& path) const {
    QByteArray out;
    if (memo_) {
        out = Text->toPlainText().toUtf8();
    } else {
        const qsizetype at = ImageOffset(bytes_);
        out = at > 0 ? bytes_.mid(at) : bytes_;
    }
    QFile f(path);
    // A short write or a failed flush counts as failure too, with Qt's error text.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(out) != out.size() || !f.flush())
        throw engine::Error("Cannot write file " + path.toStdString() + ": " + f.errorString().toStdString());
}

// A memo's text is decoded as UTF-8 and falls back to Latin-1 on any decoding error. A blob takes
// the file bytes whole and is marked changed, so accept writes them even when they equal the old
// bytes.
void TMemoEditor::LoadFromFile(const QString& path) {
    QByteArray in = ReadWholeFile(path);
    if (memo_) {
        auto decode = QStringDecoder(QStringDecoder::Utf8);
        QString text = decode(in);
        if (decode.hasError()) text = QString::fromLatin1(in);  // not UTF-8: take the bytes as Latin-1
        Text->setPlainText(text.replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
    } else {
        bytes_ = in;
        blobChanged_ = true;
        ShowBlob();
    }
}

// Suggests the field name with an extension that fits the content: .txt for a memo, the picture's
// type for an image, .bin otherwise.
void TMemoEditor::ChooseSaveFile() {
    QString suggested = windowTitle();
    const qsizetype at = memo_ ? -1 : ImageOffset(bytes_);
    if (memo_) suggested += QStringLiteral(".txt");
    else if (at >= 0) {
        const QByteArray head = bytes_.mid(at, 4);
        suggested += head.startsWith("BM") ? QStringLiteral(".bmp") : head.startsWith("\x89PNG") ? QStringLiteral(".png")
                   : head.startsWith("GIF") ? QStringLiteral(".gif") : QStringLiteral(".jpg");
    } else suggested += QStringLiteral(".bin");
    QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Save to file"), suggested);
    // A cancelled dialog returns an empty path and nothing is written.
    if (!path.isEmpty()) SaveToFile(path);
}

void TMemoEditor::ChooseLoadFile() {
    QString path = QFileDialog::getOpenFileName(this, QStringLiteral("Load from file"));
    if (!path.isEmpty()) LoadFromFile(path);
}

// A read-only dialog just closes. Otherwise the write runs under Guarded and the dialog closes
// only when Guarded returns true, so a value the field refuses leaves the dialog open with the
// user's edits.
void TMemoEditor::accept() {
    if (!editable_) {
        QDialog::accept();
        return;
    }
    const bool ok = Guarded([this] {
        if (memo_) {
            QString text = Text->toPlainText();
            if (crlf_) text.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
            if (text != original_) data_.SetText(field_, text.toStdString());
        } else if (blobChanged_) {
            // Loading an empty file stores an empty Value rather than zero-length bytes.
            data_.SetValue(field_, bytes_.isEmpty() ? engine::Value() : engine::Value::MakeBytes(bytes_.toStdString()));
        }
    });
    if (ok) QDialog::accept();
}
