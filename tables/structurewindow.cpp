/*
 * Builds a read-only dialog showing one table's structure, read once when the dialog is made. A
 * vertical splitter stacks three panes above a Close button: a grid of fields, a grid of index
 * orders that is hidden when the table has none, and a text pane of facts. FormatType fills the
 * field grid's third column with a short form of each field's stored type. FactLines turns the
 * engine's facts, the open options and the read-only reasons into "name: value" lines for the text
 * pane. A later change to the table does not reach the dialog.
 */
#include "tables/structurewindow.h"

#include <QDialogButtonBox>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QSplitter>
#include <QVBoxLayout>

// The stored type has the form code, space, name, as in "N Numeric". An empty stored type falls
// back to the engine's name for the data type.
QString TStructureWindow::FormatType(const engine::Field& field) {
    const QString stored = QString::fromStdString(field.StoredType);
    const qsizetype space = stored.indexOf(QLatin1Char(' '));
    if (stored.isEmpty()) return QString::fromLatin1(engine::FieldTypeName(field.DataType));
    // A space at index 0 leaves no code, and -1 means there is no space, so the text is shown as
    // it is stored. A type ending in " Unknown" is also kept whole.
    if (space <= 0 || stored.endsWith(QLatin1String(" Unknown"))) return stored;
    // Types whose width each field sets show it as the format writes it:
    // C(30), N(10,2); the others by their name.
    static const QStringList sized = {QStringLiteral("C Character"), QStringLiteral("N Numeric"), QStringLiteral("F Float"),
                                      QStringLiteral("V Varchar"),   QStringLiteral("Q Varbinary"), QStringLiteral("A Alpha"),
                                      QStringLiteral("Y Bytes")};
    // The whole stored string must match an entry. Example: "N Numeric" with Width 10 and Decimals
    // 2 gives "N(10,2)"; with Decimals 0 it gives "N(10)".
    if (sized.contains(stored)) {
        const QString code = stored.left(space);
        return field.Decimals > 0 ? QStringLiteral("%1(%2,%3)").arg(code).arg(field.Width).arg(field.Decimals)
                                  : QStringLiteral("%1(%2)").arg(code).arg(field.Width);
    }
    // Any other type shows only the name after the space, so "M Memo" becomes "Memo".
    return stored.mid(space + 1);
}

TStructureWindow::TStructureWindow(engine::Table& table, const QString& caption, QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("StructureWindow"));
    setWindowTitle(QStringLiteral("Structure of %1").arg(caption));
    auto* column = new QVBoxLayout(this);
    auto* split = new QSplitter(Qt::Vertical, this);

    // There are six columns, one row per field.
    FieldList = new QTableWidget(table.FieldCount(), 6, split);
    FieldList->setObjectName(QStringLiteral("FieldList"));
    FieldList->setHorizontalHeaderLabels({QStringLiteral("Name"), QStringLiteral("Stored type"), QStringLiteral("Type"),
                                          QStringLiteral("Width"), QStringLiteral("Decimals"), QStringLiteral("Nullable")});
    FieldList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The row height is the font height plus 6 px, which keeps rows compact.
    FieldList->verticalHeader()->setDefaultSectionSize(FieldList->fontMetrics().height() + 6);
    for (int f = 0; f < table.FieldCount(); ++f) {
        const engine::Field& field = table.Fields(f);
        QStringList cells = {QString::fromStdString(field.FieldName), QString::fromStdString(field.StoredType),
                             FormatType(field), QString::number(field.Width),
                             QString::number(field.Decimals), field.Nullable ? QStringLiteral("Yes") : QStringLiteral("No")};
        for (int c = 0; c < cells.size(); ++c) {
            auto* item = new QTableWidgetItem(cells[c]);
            // Columns 3 and 4 are Width and Decimals. They are right-aligned like numbers, and the
            // text columns keep the default alignment.
            if (c >= 3 && c <= 4) item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
            FieldList->setItem(f, c, item);
        }
    }
    FieldList->resizeColumnsToContents();

    const std::vector<engine::TableOrder>& orders = table.Orders();
    OrderList = new QTableWidget(int(orders.size()), 6, split);
    OrderList->setObjectName(QStringLiteral("OrderList"));
    OrderList->setHorizontalHeaderLabels({QStringLiteral("Index file"), QStringLiteral("Tag"), QStringLiteral("Key"),
                                          QStringLiteral("For"), QStringLiteral("Unique"), QStringLiteral("Descending")});
    OrderList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    OrderList->verticalHeader()->setDefaultSectionSize(OrderList->fontMetrics().height() + 6);
    auto yesNo = [](bool on) { return on ? QStringLiteral("Yes") : QStringLiteral("No"); };
    for (size_t o = 0; o < orders.size(); ++o) {
        const engine::TableOrder& order = orders[o];
        QStringList cells = {QString::fromStdString(order.IndexFile), QString::fromStdString(order.Name),
                             QString::fromStdString(order.KeyExpression), QString::fromStdString(order.ForExpression),
                             yesNo(order.Unique), yesNo(order.Descending)};
        for (int c = 0; c < cells.size(); ++c) OrderList->setItem(int(o), c, new QTableWidgetItem(cells[c]));
    }
    OrderList->resizeColumnsToContents();
    // With no orders, the splitter shows only the field grid and the fact pane.
    OrderList->setHidden(orders.empty());

    FactList = new QPlainTextEdit(split);
    FactList->setObjectName(QStringLiteral("FactList"));
    FactList->setReadOnly(true);
    FactList->setPlainText(FactLines(table).join(QLatin1Char('\n')));
    // A stretch of 1 gives the splitter all extra height, so the button row stays at its natural
    // size.
    column->addWidget(split, 1);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    // Close carries the reject role, so pressing it, like Escape, ends the dialog through reject.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    column->addWidget(buttons);
    resize(640, 480);
}

QStringList TStructureWindow::FactLines(engine::Table& table) {
    engine::TableFacts facts = table.Facts();
    QStringList lines;
    auto line = [&](const QString& name, const QString& value) { lines << name + QStringLiteral(": ") + value; };
    line(QStringLiteral("Format"), QString::fromStdString(facts.Format) +
                                       (facts.Version ? QStringLiteral(" (version %1)").arg(facts.Version) : QString()));
    // The code page line appears only when the table has a driver. It pairs the code page number
    // with where it came from.
    if (engine::TableDriver* driver = table.Driver())
        line(QStringLiteral("Code page"), QStringLiteral("%1 (%2)").arg(driver->Codepage().Number())
                                              .arg(QString::fromLatin1(engine::CodePageSourceName(facts.CodePageFrom))));
    // Under a filter the record count is not the count of live records, so -1 marks it unusable
    // and the deleted line is left out.
    int shown = table.Filtered() ? -1 : table.RecordCount();
    line(QStringLiteral("Records announced"), QString::number(facts.RecordsAnnounced));
    line(QStringLiteral("Records present"), QString::number(facts.RecordsPresent));
    // The deleted count is records present minus records shown. For example, 1000 present and 988
    // shown gives 12. The check keeps the unsigned subtraction from wrapping when shown exceeds
    // present.
    if (shown >= 0 && uint64_t(shown) <= facts.RecordsPresent)
        line(QStringLiteral("Records deleted"), QString::number(facts.RecordsPresent - uint64_t(shown)));
    line(QStringLiteral("Header length"), QString::number(facts.HeaderLength));
    line(QStringLiteral("Record length"), QString::number(facts.RecordLength));
    QStringList companions;
    for (const std::string& c : facts.Companions) companions << QString::fromStdString(c);
    line(QStringLiteral("Memo and index files"), companions.isEmpty() ? QStringLiteral("none") : companions.join(QStringLiteral(", ")));
    QStringList attached;
    // The open options hold full paths. Only the file name is listed, after decoding from the
    // local file-name encoding.
    for (const std::string& path : table.GetOpenOptions().Indexes)
        attached << QFileInfo(QFile::decodeName(QByteArray::fromStdString(path))).fileName();
    if (!attached.isEmpty()) line(QStringLiteral("Attached index files"), attached.join(QStringLiteral(", ")));
    std::vector<std::string> reasons = table.ReadOnlyReasons();
    // With no recorded reasons, a single line answers yes or no from CanModify. Otherwise there is
    // one "Read-only" line per reason.
    if (reasons.empty()) {
        line(QStringLiteral("Read-only"), table.CanModify() ? QStringLiteral("no") : QStringLiteral("yes"));
    } else {
        for (const std::string& r : reasons) line(QStringLiteral("Read-only"), QString::fromStdString(r));
    }
    for (const std::string& d : facts.Damage) line(QStringLiteral("Damage"), QString::fromStdString(d));
    return lines;
}
