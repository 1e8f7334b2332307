/*
 * Builds the record navigator: a row of ten tool buttons whose icons are painted at run time,
 * whose enabled states are recomputed from the table on each DataChanged of the data source, and
 * whose clicks drive the table through BtnClick. Moves, insert, post and refresh first write any
 * open cell editor's text through the data source, while delete and cancel discard it. After
 * Detach the data source is gone, every button is disabled and clicks do nothing.
 */
#include "tables/dbnavigator.h"

#include <QHBoxLayout>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include "engine/table/table.h"
#include "guibase/errorbox.h"
#include "tables/datasource.h"

bool ConfirmDeleteRecord(QWidget* parent) {
    // Ok is both the default and the only answer that returns true; Esc and closing the box map to
    // Cancel.
    QMessageBox box(QMessageBox::Question, QStringLiteral("Confirm"), QStringLiteral("Delete record?"),
                    QMessageBox::Ok | QMessageBox::Cancel, parent);
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Cancel);
    return box.exec() == QMessageBox::Ok;
}

namespace {

// The navigator's glyphs, drawn as simple vector shapes so they stay sharp
// at any scale: black triangles and bars for moving, a plus and a minus for
// insert and delete, a triangle for edit, a tick and a cross for post and
// cancel, a circular arrow for refresh.
QPixmap Glyph(NavigateBtn which, const QColor& ink) {
    // The pixmap is 32 by 32 device pixels at ratio 2, so all coordinates below are in a 16 by 16
    // logical square and stay sharp on high-density screens.
    const qreal ratio = 2.0;
    const int s = 16;
    QPixmap pm(int(s * ratio), int(s * ratio));
    pm.setDevicePixelRatio(ratio);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    // Draws a 5-wide, 9-high triangle starting at x; `left` puts the tip at x itself, otherwise at
    // x + 5, so triangle(5.5, true) spans 5.5 to 10.5 with its tip at (5.5, 8).
    auto triangle = [&](qreal x, bool left) {
        QPainterPath path;
        if (left) {
            path.moveTo(x + 5, 3.5);
            path.lineTo(x, 8);
            path.lineTo(x + 5, 12.5);
        } else {
            path.moveTo(x, 3.5);
            path.lineTo(x + 5, 8);
            path.lineTo(x, 12.5);
        }
        path.closeSubpath();
        p.drawPath(path);
    };
    switch (which) {
    case nbFirst:
        p.drawRect(QRectF(4, 3.5, 1.6, 9));
        triangle(6.5, true);
        break;
    case nbPrior: triangle(5.5, true); break;
    case nbNext: triangle(5.5, false); break;
    case nbLast:
        triangle(4.5, false);
        p.drawRect(QRectF(10.4, 3.5, 1.6, 9));
        break;
    case nbInsert:
        p.drawRect(QRectF(3, 7.1, 10, 1.8));
        p.drawRect(QRectF(7.1, 3, 1.8, 10));
        break;
    case nbDelete: p.drawRect(QRectF(3, 7.1, 10, 1.8)); break;
    case nbEdit: {
        QPainterPath path;
        path.moveTo(3.5, 11);
        path.lineTo(8, 4);
        path.lineTo(12.5, 11);
        path.closeSubpath();
        p.drawPath(path);
        break;
    }
    case nbPost: {
        // Post and Cancel keep their green and red in the normal icon, where ink is black; any
        // other ink, such as the grey of the disabled icon, is used as it is.
        QPen pen(ink.isValid() && ink != Qt::black ? ink : QColor(0, 128, 0), 2.0, Qt::SolidLine, Qt::RoundCap,
                 Qt::RoundJoin);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawPolyline(QPolygonF({QPointF(3.5, 8.5), QPointF(6.5, 11.5), QPointF(12.5, 4.5)}));
        break;
    }
    case nbCancel: {
        QPen pen(ink.isValid() && ink != Qt::black ? ink : QColor(176, 0, 0), 2.0, Qt::SolidLine, Qt::RoundCap);
        p.setPen(pen);
        p.drawLine(QPointF(4.5, 4.5), QPointF(11.5, 11.5));
        p.drawLine(QPointF(11.5, 4.5), QPointF(4.5, 11.5));
        break;
    }
    case nbRefresh: {
        QPen pen(ink, 1.7, Qt::SolidLine, Qt::FlatCap);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        // Angles are in sixteenths of a degree: the arc starts at 100 degrees and runs 280 degrees
        // counter-clockwise to 20 degrees, leaving an 80-degree gap; the arrowhead drawn next sits
        // at the arc's start near the top.
        p.drawArc(QRectF(3.5, 3.5, 9, 9), 100 * 16, 280 * 16);
        p.setPen(Qt::NoPen);
        p.setBrush(ink);
        QPainterPath head;
        head.moveTo(6.8, 1.2);
        head.lineTo(10.2, 4.2);
        head.lineTo(6.4, 6.0);
        head.closeSubpath();
        p.drawPath(head);
        break;
    }
    }
    return pm;
}

QIcon ButtonIcon(NavigateBtn which) {
    QIcon icon;
    // Qt shows the Disabled pixmap when a button is disabled; its grey ink also turns Post and
    // Cancel grey instead of green and red.
    icon.addPixmap(Glyph(which, Qt::black), QIcon::Normal);
    icon.addPixmap(Glyph(which, QColor(160, 160, 160)), QIcon::Disabled);
    return icon;
}

// Both arrays are indexed by NavigateBtn, so their order must match the enum's.
const char* const kButtonNames[kNavigatorButtons] = {"First", "Prior", "Next", "Last", "Insert",
                                                    "Delete", "Edit", "Post", "Cancel", "Refresh"};
const char* const kButtonHints[kNavigatorButtons] = {"First record", "Prior record", "Next record", "Last record",
                                                    "Insert record", "Delete record", "Edit record", "Post edit",
                                                    "Cancel edit", "Refresh data"};

}  // namespace

TDBNavigator::TDBNavigator(TDataSource* dataSource, QWidget* parent) : QWidget(parent), dataSource_(dataSource) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    for (int i = 0; i < kNavigatorButtons; ++i) {
        auto* b = new QToolButton(this);
        b->setObjectName(QString::fromLatin1(kButtonNames[i]));
        b->setToolTip(QString::fromLatin1(kButtonHints[i]));
        b->setIcon(ButtonIcon(NavigateBtn(i)));
        b->setIconSize(QSize(16, 16));
        b->setFocusPolicy(Qt::NoFocus);  // the navigator is no tab stop
        b->setAutoRaise(false);
        // Each button starts disabled; UpdateButtons below enables what the table allows.
        b->setEnabled(false);
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // i is captured by value so each button reports its own NavigateBtn.
        connect(b, &QToolButton::clicked, this, [this, i] { BtnClick(NavigateBtn(i)); });
        layout->addWidget(b);
        buttons_[size_t(i)] = b;
    }
    setFocusPolicy(Qt::NoFocus);
    connect(dataSource_, &TDataSource::DataChanged, this, [this] { UpdateButtons(); });
    UpdateButtons();
}

QSize TDBNavigator::sizeHint() const {
    int h = buttons_[0]->sizeHint().height();
    // Ten buttons at 26 pixels come to 260, so the width is 260 either way.
    return QSize(std::max(260, 26 * kNavigatorButtons), h);
}

void TDBNavigator::Detach() {
    if (!dataSource_) return;
    disconnect(dataSource_, nullptr, this, nullptr);
    dataSource_ = nullptr;
    UpdateButtons();
}

void TDBNavigator::UpdateButtons() {
    engine::Table* t = dataSource_ ? dataSource_->DataSet() : nullptr;
    // Value-initialised to all false, so with no data source, no table or an inactive table every
    // button stays disabled.
    std::array<bool, kNavigatorButtons> on{};
    if (t && t->Active()) {
        bool canModify = t->CanModify();
        bool editing = t->State() == engine::dsEdit || t->State() == engine::dsInsert;
        // At Bof first and prior go off, at Eof next and last; edit is on only when the state is
        // neither dsEdit nor dsInsert, post and cancel only when it is one of them.
        on[nbFirst] = on[nbPrior] = !t->Bof();
        on[nbNext] = on[nbLast] = !t->Eof();
        on[nbDelete] = canModify && !t->IsEmpty();
        on[nbInsert] = on[nbRefresh] = canModify;
        on[nbEdit] = canModify && !editing;
        on[nbPost] = on[nbCancel] = canModify && editing;
    }
    for (int i = 0; i < kNavigatorButtons; ++i) buttons_[size_t(i)]->setEnabled(on[size_t(i)]);
}

void TDBNavigator::BtnClick(NavigateBtn which) {
    if (!dataSource_) return;
    engine::Table* t = dataSource_->DataSet();
    if (!t || !t->Active()) return;
    Guarded([&] {
        switch (which) {
        // Moving, inserting, posting and refreshing first write the open cell editor's text into
        // the record so that the change is not lost.
        case nbFirst: dataSource_->UpdateRecord(); t->First(); break;
        case nbPrior: dataSource_->UpdateRecord(); t->Prior(); break;
        case nbNext: dataSource_->UpdateRecord(); t->Next(); break;
        case nbLast: dataSource_->UpdateRecord(); t->Last(); break;
        case nbInsert: dataSource_->UpdateRecord(); t->Insert(); break;
        case nbDelete:
            // Returning from the lambda skips the delete when the user cancels.
            if (ConfirmDelete && !ConfirmDeleteRecord(window())) return;
            if (!dataSource_) return;  // the window went away while the box was open
            // Deleting or cancelling drops the editor's text instead of writing it.
            dataSource_->DiscardEditor();
            t->Delete();
            break;
        case nbEdit: t->Edit(); break;
        case nbPost: dataSource_->UpdateRecord(); t->Post(); break;
        case nbCancel: dataSource_->DiscardEditor(); t->Cancel(); break;
        case nbRefresh: dataSource_->UpdateRecord(); t->Refresh(); break;
        }
    });
}
