/*
 * Keeps the placed controls on the form, lets the user select and drag them, and draws the grid
 * and the selection outlines. FormSurface owns the controls in a vector of unique pointers. Their
 * order is also their stacking order, with the last one added on top. The selection is a separate
 * list of raw pointers into that vector. A SelectionOverlay child covers the whole surface and is
 * raised above every control window, so it gets all mouse input: clicks call setSelection, and
 * drags call placeControl. Places are kept in twips and turned into pixels with the surface's
 * logical DPI. Every placement or removal recomputes the minimum size.
 */
#include "designer/form_surface.h"

#include "core/twips.h"

#include <QMouseEvent>
#include <QPainter>

namespace varnok::designer {

namespace {

// Grid spacing in twips. Drag snapping and the painted dots both use it, so snapped controls land
// on dots.
constexpr int kGridTwips = 120;

} // namespace

PlacedControl::PlacedControl(std::unique_ptr<platform::ProgramHost> host, platform::ControlData data)
    : host(std::move(host)), data(std::move(data)) {}

PlacedControl::~PlacedControl() {
    if (control) {
        control->Release();
    }
}

// Lies over the whole surface, above the controls: takes every mouse event (controls do not run at design
// time) and draws the selection outlines.
class SelectionOverlay : public QWidget {
public:
    explicit SelectionOverlay(FormSurface* surface) : QWidget(surface), surface_(surface) {
        setObjectName(QStringLiteral("SelectionOverlay"));
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const QList<PlacedControl*>& selection = surface_->selection();
        for (int i = 0; i < selection.size(); ++i) {
            QWidget* widget = selection[i]->control->Widget();
            if (!widget) {
                continue;
            }
            // The outline sits a few pixels outside the control's window, so it does not hide the
            // control's own border.
            const QRect box = widget->geometry().adjusted(-3, -3, 2, 2);
            p.setPen(QPen(QColor(0x20, 0x40, 0xC0), 1, Qt::DashLine));
            p.setBrush(Qt::NoBrush);
            p.drawRect(box);
            // Grab handles: filled on the first of the selection, hollow on the others.
            p.setPen(QColor(0x20, 0x40, 0xC0));
            p.setBrush(i == 0 ? QBrush(QColor(0x20, 0x40, 0xC0)) : QBrush(Qt::white));
            const int s = 5;
            // Corners and edge midpoints give eight handles; the centre point is skipped. Each
            // handle is a 5-pixel square centred on its point.
            const int xs[] = {box.left(), box.center().x(), box.right()};
            const int ys[] = {box.top(), box.center().y(), box.bottom()};
            for (int x : xs) {
                for (int y : ys) {
                    if (x == box.center().x() && y == box.center().y()) {
                        continue;
                    }
                    p.drawRect(x - s / 2, y - s / 2, s, s);
                }
            }
        }
    }

    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() != Qt::LeftButton) {
            return;
        }
        const QPoint at = event->position().toPoint();
        PlacedControl* hit = surface_->controlAt(at);
        QList<PlacedControl*> selection = surface_->selection();
        // Either Ctrl or Shift turns a click into a toggle of that one control. A plain click on
        // empty space clears the selection.
        const bool toggle = event->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier);
        if (!hit) {
            if (!toggle) {
                surface_->setSelection({});
            }
            return;
        }
        if (toggle) {
            if (selection.contains(hit)) {
                selection.removeAll(hit);
            } else {
                selection.append(hit);
            }
            surface_->setSelection(selection);
            return;
        }
        // A plain click on a control that is already selected keeps the whole selection, so
        // several controls can be dragged together.
        if (!selection.contains(hit)) {
            surface_->setSelection({hit});
        }
        dragFrom_ = at;
        dragging_ = true;
        moved_ = false;
        // The press-time place of each selected control is recorded in selection order. Moves are
        // computed from these starts plus the total delta, so rounding does not build up over many
        // move events.
        starts_.clear();
        for (PlacedControl* placed : surface_->selection()) {
            starts_ << placed->place;
        }
    }

    void mouseMoveEvent(QMouseEvent* event) override {
        if (!dragging_) {
            return;
        }
        const QPoint delta = surface_->toTwips(event->position().toPoint() - dragFrom_);
        // Until the pointer has gone 3 pixels (Manhattan distance) from the press, nothing moves,
        // so a plain click cannot shift a control. After that, every move applies.
        if (!moved_ && (event->position().toPoint() - dragFrom_).manhattanLength() < 3) {
            return;
        }
        moved_ = true;
        const QList<PlacedControl*>& selection = surface_->selection();
        // Bounded by both lists in case the selection changed during the drag.
        for (int i = 0; i < selection.size() && i < starts_.size(); ++i) {
            // Snapped to the grid, and never off the form's top or left.
            QPoint to = starts_[i] + delta;
            // Rounds to the nearest grid multiple. For example, a start of 100 plus a delta of 75
            // gives 175, then (175+60)/120 = 1, so the result is 120. A negative value such as
            // -200 gives -140/120 = -1, so -120, which qMax clamps to 0.
            to.setX(qMax(0, (to.x() + kGridTwips / 2) / kGridTwips * kGridTwips));
            to.setY(qMax(0, (to.y() + kGridTwips / 2) / kGridTwips * kGridTwips));
            surface_->placeControl(selection[i], to);
        }
        update();
    }

    void mouseReleaseEvent(QMouseEvent*) override {
        if (dragging_ && moved_) {
            // Reported once per drag, at release, and only when the drag passed the threshold.
            emit surface_->modified();
        }
        dragging_ = false;
    }

    void mouseDoubleClickEvent(QMouseEvent* event) override {
        if (surface_->controlAt(event->position().toPoint())) {
            emit surface_->propertiesRequested();
        }
    }

private:
    FormSurface* surface_;
    bool dragging_ = false;
    bool moved_ = false;
    QPoint dragFrom_;
    QList<QPoint> starts_;
};

FormSurface::FormSurface(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("FormSurface"));
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, QColor(0xEC, 0xE9, 0xD8));
    setPalette(palette);
    overlay_ = new SelectionOverlay(this);
    overlay_->setGeometry(rect());
    updateMinimumSize();
}

FormSurface::~FormSurface() {
    // No one listens any more while the surface goes.
    blockSignals(true);
    clear();
}

void FormSurface::addControl(std::unique_ptr<PlacedControl> placed) {
    PlacedControl* raw = placed.get();
    // Appending makes the new control the topmost for controlAt.
    controls_.push_back(std::move(placed));
    if (QWidget* widget = raw->control->Widget()) {
        widget->setParent(this);
        widget->show();
    }
    placeControl(raw, raw->place);
    // The overlay must stay above the new window, or that window would take the clicks and hide
    // the outlines.
    overlay_->raise();
}

void FormSurface::clear() {
    selection_.clear();
    // Clearing the selection first leaves no pointers to destroyed controls. Destroying the unique
    // pointers runs each PlacedControl destructor.
    controls_.clear();
    updateMinimumSize();
    overlay_->update();
    emit selectionChanged();
}

void FormSurface::removeSelected() {
    if (selection_.isEmpty()) {
        return;
    }
    // A copy is needed because selection_ is emptied before the erasing loop. Each entry is found
    // by a linear search.
    const QList<PlacedControl*> doomed = selection_;
    selection_.clear();
    for (PlacedControl* placed : doomed) {
        for (auto it = controls_.begin(); it != controls_.end(); ++it) {
            if (it->get() == placed) {
                controls_.erase(it);
                break;
            }
        }
    }
    updateMinimumSize();
    overlay_->update();
    emit selectionChanged();
    emit modified();
}

QList<PlacedControl*> FormSurface::controls() const {
    QList<PlacedControl*> all;
    for (const auto& placed : controls_) {
        all << placed.get();
    }
    return all;
}

void FormSurface::setSelection(const QList<PlacedControl*>& selection) {
    // Lists with the same pointers in the same order change nothing and emit no signal. A
    // reordered list counts as a change.
    if (selection == selection_) {
        return;
    }
    selection_ = selection;
    overlay_->update();
    emit selectionChanged();
}

PlacedControl* FormSurface::controlAt(const QPoint& point) const {
    // Searches from the back because later controls lie on top.
    for (auto it = controls_.rbegin(); it != controls_.rend(); ++it) {
        QWidget* widget = (*it)->control->Widget();
        if (widget && widget->geometry().contains(point)) {
            return it->get();
        }
    }
    return nullptr;
}

// Emits no modified signal; the caller decides when the form counts as changed.
void FormSurface::placeControl(PlacedControl* placed, const QPoint& twips) {
    placed->place = twips;
    if (QWidget* widget = placed->control->Widget()) {
        widget->move(toPixels(twips));
    }
    updateMinimumSize();
}

QPoint FormSurface::toTwips(const QPoint& pixels) const {
    return pixelsToTwips(pixels, logicalDpiX(), logicalDpiY());
}

QPoint FormSurface::toPixels(const QPoint& twips) const {
    return twipsToPixels(twips, logicalDpiX(), logicalDpiY());
}

void FormSurface::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
    // The designer's grid: a dot every 120 twips.
    QPainter p(this);
    p.setPen(QColor(0x90, 0x90, 0x90));
    const QPoint step = toPixels(QPoint(kGridTwips, kGridTwips));
    const QRect area = event->rect();
    // Starting from the repaint area's edge rounded down to a grid multiple keeps the dots of a
    // partial repaint aligned with the rest.
    for (int y = (area.top() / step.y()) * step.y(); y <= area.bottom(); y += step.y()) {
        for (int x = (area.left() / step.x()) * step.x(); x <= area.right(); x += step.x()) {
            p.drawPoint(x, y);
        }
    }
}

void FormSurface::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Kept the same size as the surface so the overlay still catches clicks everywhere.
    overlay_->setGeometry(rect());
}

void FormSurface::updateMinimumSize() {
    // At least 640 x 480 pixels, and large enough to show every control.
    QSize needed(640, 480);
    for (const auto& placed : controls_) {
        if (QWidget* widget = placed->control->Widget()) {
            // Leaves a 24-pixel margin past each control's right and bottom edges.
            needed =
                needed.expandedTo(QSize(widget->geometry().right() + 24, widget->geometry().bottom() + 24));
        }
    }
    setMinimumSize(needed);
}

} // namespace varnok::designer
