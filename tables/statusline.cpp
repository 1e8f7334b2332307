/*
 * Builds the status bar of a table window: record position, filtered count, deleted count,
 * read-only reasons, code page and damage notes, each in a label that elides to fit. It follows
 * the data source's DataChanged: every event refreshes the counts, and DataSetChanged refreshes
 * the facts too. Counts that are not yet settled are re-read each event-loop turn by the
 * zero-interval timer reader_. Deleted records of large tables are counted in timed steps by
 * deletedReader_. Both timers wait while the table is Busy, and Detach stops both and drops the
 * source.
 */
#include "tables/statusline.h"

#include <QElapsedTimer>
#include <QLocale>
#include <QPainter>

#include <algorithm>

#include <string>
#include <vector>

#include "engine/core/codepage.h"
#include "engine/table/table.h"
#include "tables/datasource.h"

namespace {

// A label that gives way when the line is short of room: it shows what fits,
// ending in "…", and the whole text in its tooltip. text() stays whole.
class ElidingLabel : public QLabel {
public:
    explicit ElidingLabel(QWidget* parent) : QLabel(parent) {
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    }
    // Lets the layout shrink the label to about two letters and "…", or to its whole text if that
    // is narrower. Long texts then give way instead of widening the window.
    QSize minimumSizeHint() const override {
        const QSize whole = QLabel::minimumSizeHint();
        const int room = fontMetrics().horizontalAdvance(QStringLiteral("Mm…")) + contentsMargins().left() +
                         contentsMargins().right();
        return {std::min(whole.width(), room), whole.height()};
    }
    // The text as it fits now (what the line shows).
    QString Shown() const {
        // Clamped at 0 so that a label squeezed to nothing never passes a negative width.
        return fontMetrics().elidedText(text(), Qt::ElideRight, std::max(0, contentsRect().width()));
    }

protected:
    // Draws the elided text in place of QLabel's own painting, while text() and the tooltip keep
    // the whole text.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(palette().color(foregroundRole()));
        painter.drawText(contentsRect(), alignment().toInt(), Shown());
    }
};

// Trims each sentence, strips every trailing period and drops empty ones, then joins the rest with
// "; ". For example, "Locked.", " " and "No index.." give "Locked; No index".
QString JoinSentences(const std::vector<std::string>& sentences) {
    QStringList parts;
    for (const std::string& s : sentences) {
        QString part = QString::fromStdString(s).trimmed();
        while (part.endsWith(QLatin1Char('.'))) part.chop(1);
        if (!part.isEmpty()) parts << part;
    }
    return parts.join(QStringLiteral("; "));
}

engine::TableFacts FactsOf(const engine::Table& table) {
    try {
        return table.Facts();
    } catch (const std::exception&) {
        return {};  // facts are a courtesy: a driver that cannot give them says nothing
    }
}

}  // namespace

TStatusLine::TStatusLine(TDataSource* source, QWidget* parent) : QStatusBar(parent), source_(source) {
    setSizeGripEnabled(false);
    auto label = [this](const char* name) {
        auto* l = new ElidingLabel(this);
        l->setObjectName(QString::fromLatin1(name));
        l->setTextFormat(Qt::PlainText);
        l->setContentsMargins(4, 0, 4, 0);
        return l;
    };
    Position = label("Position");
    FilterCount = label("FilterCount");
    Deleted = label("Deleted");
    ReadOnly = label("ReadOnly");
    CodePage = label("CodePage");
    Damage = label("Damage");
    addWidget(Position);
    addWidget(FilterCount);
    addWidget(Deleted);
    // Stretch 1 gives ReadOnly the spare room, while Damage and CodePage stay at the right edge.
    addWidget(ReadOnly, 1);
    addPermanentWidget(Damage);
    addPermanentWidget(CodePage);

    reader_.setInterval(0);
    connect(&reader_, &QTimer::timeout, this, &TStatusLine::ReadOnStep);
    deletedReader_.setInterval(0);
    connect(&deletedReader_, &QTimer::timeout, this, &TStatusLine::CountDeletedStep);
    connect(source_, &TDataSource::DataChanged, this, &TStatusLine::OnDataChanged);
    // Facts come first because UpdateCounts reads slotsTotal_, which UpdateFacts sets.
    UpdateFacts();
    UpdateCounts();
}

// For the labels made here, this is the elided text the line actually shows.
QString TStatusLine::ShownText(const QLabel* label) {
    if (auto* eliding = dynamic_cast<const ElidingLabel*>(label)) return eliding->Shown();
    return label->text();
}

void TStatusLine::SetClosedReason(const QString& reason) {
    closedReason_ = reason;
    UpdateFacts();
}

// After this every slot finds source_ null and treats the table as closed.
void TStatusLine::Detach() {
    reader_.stop();
    deletedReader_.stop();
    if (source_) disconnect(source_, nullptr, this, nullptr);
    source_ = nullptr;
}

QString TStatusLine::Count(long long n) {
    QLocale locale = QLocale::system();
    locale.setNumberOptions(locale.numberOptions() & ~QLocale::OmitGroupSeparator);
    return locale.toString(n);
}

// `row` is zero-based. Row 4 of a settled 1200 gives "Record 5 of 1,200", and unsettled "Record 5
// of ≥ 1,200". With no current row or no records it gives "No records" once settled and "Record –
// of ≥ n" before.
QString TStatusLine::PositionText(int row, int count, bool settled) {
    QString of = settled ? Count(count) : QStringLiteral("≥ ") + Count(count);
    if (row < 0 || count == 0) return settled ? QStringLiteral("No records") : QStringLiteral("Record – of ") + of;
    return QStringLiteral("Record %1 of %2").arg(Count(row + 1), of);
}

// A settled count of zero gives an empty text, which hides the label.
QString TStatusLine::DeletedText(int deleted, bool settled) {
    if (!settled) return QStringLiteral("Deleted: ≥ ") + Count(deleted);
    return deleted > 0 ? QStringLiteral("Deleted: ") + Count(deleted) : QString();
}

QString TStatusLine::FilterText(int passing, bool settled, int total) {
    QString n = settled ? Count(passing) : QStringLiteral("≥ ") + Count(passing);
    // A negative total leaves out the "of" part.
    return total >= 0 ? QStringLiteral("Filtered: %1 of %2").arg(n, Count(total)) : QStringLiteral("Filtered: ") + n;
}

QString TStatusLine::ReadOnlyText(const engine::Table& table) {
    if (!table.Active() || !table.ReadOnlyTable()) return {};
    QString why = JoinSentences(table.ReadOnlyReasons());
    return why.isEmpty() ? QStringLiteral("Read-only") : QStringLiteral("Read-only: ") + why;
}

QString TStatusLine::CodePageText(const engine::Table& table) {
    if (!table.Active()) return {};
    auto* driver = const_cast<engine::Table&>(table).Driver();
    if (!driver) return {};
    const int number = driver->Codepage().Number();
    engine::CodePageSource from = FactsOf(table).CodePageFrom;
    // A code page given in the open options overrides where the facts say it came from.
    if (table.GetOpenOptions().CodePage != 0) from = engine::CodePageSource::Chosen;
    QString source = QString::fromLatin1(engine::CodePageSourceName(from));
    if (from == engine::CodePageSource::CpgFile) source = QStringLiteral("from ") + source;
    QString name = number == 65001 ? QStringLiteral("UTF-8") : QStringLiteral("Code page %1").arg(number);
    return QStringLiteral("%1 (%2)").arg(name, source);
}

// The driver's own damage notes win. Without any, a file holding fewer records than its header
// announces gets a note with both counts.
QString TStatusLine::DamageText(const engine::Table& table) {
    if (!table.Active()) return {};
    engine::TableFacts facts = FactsOf(table);
    QString note = JoinSentences(facts.Damage);
    if (note.isEmpty() && facts.RecordsPresent < facts.RecordsAnnounced)
        note = QStringLiteral("The file holds %1 of the %2 records its header announces")
                   .arg(Count(static_cast<long long>(facts.RecordsPresent)),
                        Count(static_cast<long long>(facts.RecordsAnnounced)));
    return note;
}

void TStatusLine::OnDataChanged(int event) {
    if (event == int(engine::TableEvent::DataSetChanged)) UpdateFacts();
    UpdateCounts();
}

void TStatusLine::UpdateFacts() {
    engine::Table* t = source_ ? source_->DataSet() : nullptr;
    Deleted->clear();
    deletedReader_.stop();  // a count under way is of the table as it was
    if (!t || !t->Active()) {
        // Reset to -1 so that no stale total outlives the table.
        total_ = slotsTotal_ = -1;
        for (QLabel* l : {ReadOnly, CodePage, Damage}) l->clear();
        // The closing reason takes the read-only slot, since every other fact is cleared.
        if (!closedReason_.isEmpty()) ReadOnly->setText(QStringLiteral("Closed: ") + closedReason_);
    } else {
        engine::TableFacts facts = FactsOf(*t);
        // Uses the driver's slot count when the facts give no record count.
        slotsTotal_ = facts.RecordsPresent > 0 ? int(facts.RecordsPresent) : int(t->Driver()->SlotCount());
        ReadOnly->setText(ReadOnlyText(*t));
        CodePage->setText(CodePageText(*t));
        Damage->setText(DamageText(*t));
        // Counting reads the whole table: a table of moderate size at once,
        // a larger one in steps from the event loop.
        constexpr uint32_t kCountedAtOnceUpTo = 200000;
        if (t->SupportsDeleted()) {
            // Counted at once only when the table is idle and small enough. A count that throws
            // leaves the label empty.
            if (!t->Busy() && t->Driver()->SlotCount() <= kCountedAtOnceUpTo) {
                try {
                    Deleted->setText(DeletedText(t->DeletedCount()));
                } catch (const std::exception&) {
                }
            } else {
                // Starts the stepped count at slot 0 and shows "Deleted: ≥ 0" until the first
                // step.
                deletedNext_ = 0;
                deletedSoFar_ = 0;
                Deleted->setText(DeletedText(0, false));
                deletedReader_.start();
            }
        }
    }
    Deleted->setVisible(!Deleted->text().isEmpty());
    // Cut short where the line is narrow; the tooltip holds the whole text
    // (and the structure window every reason and note).
    for (QLabel* l : {ReadOnly, CodePage, Damage}) l->setToolTip(l->text());
    for (QLabel* l : {ReadOnly, CodePage, Damage}) l->setVisible(!l->text().isEmpty());
}

void TStatusLine::UpdateCounts() {
    engine::Table* t = source_ ? source_->DataSet() : nullptr;
    if (!t || !t->Active()) {
        Position->clear();
        FilterCount->clear();
        FilterCount->hide();
        reader_.stop();
        return;
    }
    const bool settled = t->CountSettled();
    const int found = t->RecordsFound();
    const bool filtering = t->Filtered() && !t->Filter().empty();
    // The total is remembered only while unfiltered and settled, and a record being inserted is
    // subtracted. For example, 100 found during an insert gives 99.
    if (!filtering && settled) total_ = found - (t->State() == engine::dsInsert ? 1 : 0);
    if (filtering) {
        // Falls back to the slot count from the facts while no settled total is known.
        FilterCount->setText(FilterText(found, settled, total_ >= 0 ? total_ : slotsTotal_));
    } else {
        FilterCount->clear();
    }
    FilterCount->setVisible(filtering);
    Position->setText(PositionText(t->RecNo(), found, settled));
    // Stops once the count is settled; otherwise keeps stepping each event-loop turn.
    if (settled) reader_.stop();
    else if (!reader_.isActive()) reader_.start();
}

void TStatusLine::CountDeletedStep() {
    engine::Table* t = source_ ? source_->DataSet() : nullptr;
    if (t && t->Busy()) return;  // long work owns the table; counting goes on after it
    if (!t || !t->Active() || !t->SupportsDeleted()) {
        deletedReader_.stop();
        Deleted->clear();
        Deleted->hide();
        return;
    }
    engine::TableDriver& driver = *t->Driver();
    const uint32_t slotTotal = driver.SlotCount();
    // A piece of the file per step, as much as a few milliseconds read; the
    // driver gives the deleted records too for that piece only.
    constexpr uint32_t kPiece = 16384;
    QElapsedTimer spent;
    spent.start();
    bool failed = false;
    // The scan must see deleted records. The table's own ShowDeleted setting is restored after the
    // loop, even after an exception.
    driver.SetIncludeDeleted(true);
    try {
        // Works for about 15 ms per step, then yields to the event loop.
        while (deletedNext_ < slotTotal && spent.elapsed() < 15) {
            // Ends at most kPiece slots ahead, never past the slot count. With 40000 slots and
            // next at 32768, the piece ends at 40000.
            const uint32_t last = std::min(slotTotal, deletedNext_ + std::min(kPiece, slotTotal - deletedNext_));
            uint32_t seen = deletedNext_;
            driver.ScanRange(deletedNext_, last, [&](uint32_t slot, const uint8_t* rec) {
                deletedSoFar_ += driver.RecordDeleted(rec) ? 1 : 0;
                seen = slot + 1;
                return true;
            });
            // The file ended early (another program cut it): the count ends there.
            deletedNext_ = seen < last ? slotTotal : last;
        }
    } catch (const std::exception&) {
        failed = true;
    }
    driver.SetIncludeDeleted(t->ShowDeleted());
    // A failed scan clears the label and stops counting, with no partial figure left.
    if (failed) {
        deletedReader_.stop();
        Deleted->clear();
    } else if (deletedNext_ >= slotTotal) {
        deletedReader_.stop();
        Deleted->setText(DeletedText(deletedSoFar_));
    } else {
        Deleted->setText(DeletedText(deletedSoFar_, false));
    }
    Deleted->setVisible(!Deleted->text().isEmpty());
}

// Stops stepping when the table is closed or ReadOn() is false, but still updates the counts once
// more.
void TStatusLine::ReadOnStep() {
    engine::Table* t = source_ ? source_->DataSet() : nullptr;
    if (t && t->Busy()) return;  // long work owns the table; counting goes on after it
    if (!t || !t->Active() || !t->ReadOn()) reader_.stop();
    UpdateCounts();
}
