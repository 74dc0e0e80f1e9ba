#pragma once
// The form being designed: a surface that holds the controls at their places, lets the user select them
// (click, Ctrl+click), move them by dragging, and outlines the selection.

#include "platform/com.h"
#include "platform/form_data.h"
#include "platform/program_host.h"

#include <QList>
#include <QPoint>
#include <QWidget>
#include <memory>

namespace varnok::designer {

// One control on the form: the instance, the ambient host it talks to, and its saved data.
class PlacedControl {
public:
    PlacedControl(std::unique_ptr<platform::ProgramHost> host, platform::ControlData data);
    // Releases the control before its host goes.
    ~PlacedControl();
    PlacedControl(const PlacedControl&) = delete;
    PlacedControl& operator=(const PlacedControl&) = delete;

    platform::IControl* control = nullptr;
    std::unique_ptr<platform::ProgramHost> host;
    // Class, instance name and saved values, including the host's own keys "Left" and "Top".
    platform::ControlData data;
    // Position on the form in twips.
    QPoint place;
};

class SelectionOverlay;

class FormSurface : public QWidget {
    Q_OBJECT
public:
    explicit FormSurface(QWidget* parent = nullptr);
    ~FormSurface() override;

    // Takes the control and shows its window at its place.
    void addControl(std::unique_ptr<PlacedControl> placed);
    // Releases every control.
    void clear();
    void removeSelected();

    QList<PlacedControl*> controls() const;
    // In the order of selection: the first one is the one pages show and About asks.
    const QList<PlacedControl*>& selection() const { return selection_; }
    void setSelection(const QList<PlacedControl*>& selection);

    // The control whose window covers `point` (surface coordinates), topmost first; nullptr for none.
    PlacedControl* controlAt(const QPoint& point) const;
    // Puts a control at a place in twips.
    void placeControl(PlacedControl* placed, const QPoint& twips);
    // Pixels of the surface to twips and back.
    QPoint toTwips(const QPoint& pixels) const;
    QPoint toPixels(const QPoint& twips) const;

signals:
    void selectionChanged();
    // A control was moved, added or removed: the form differs from its file.
    void modified();
    // A double click on a control.
    void propertiesRequested();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    friend class SelectionOverlay;
    void updateMinimumSize();

    std::vector<std::unique_ptr<PlacedControl>> controls_;
    QList<PlacedControl*> selection_;
    SelectionOverlay* overlay_ = nullptr;
};

} // namespace varnok::designer
