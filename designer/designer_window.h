#pragma once
// The designer's main window: one form, the controls on it, and the commands that work on them.

#include "designer/form_surface.h"
#include "platform/component_loader.h"

#include <QMainWindow>
#include <QString>
#include <functional>

class QAction;
class QLabel;

namespace varnok::designer {

class DesignerWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit DesignerWindow(QWidget* parent = nullptr);
    ~DesignerWindow() override;

    // Opens a form file. False (after telling the user) when it cannot be read.
    bool openForm(const QString& path);
    // Starts an empty form that will be saved to `path` (empty: asked at the first save).
    void newForm(const QString& path = {});
    // Writes the form to `path`. False (after telling the user) when it cannot be written.
    bool saveForm(const QString& path);

    // A new control of `className` at a place in twips (negative: the first free place), as a designer
    // places it: no saved data, so it keeps the properties it starts with. Its name is the class's short name
    // and the first free number.
    PlacedControl* insertControl(const QString& className, const QPoint& twips);

    // How problems reach the user; by default a warning box.
    void setMessageHandler(std::function<void(const QString& title, const QString& text)> handler) {
        onMessage_ = std::move(handler);
    }

    FormSurface* surface() const { return surface_; }
    const QString& formPath() const { return path_; }
    bool isModified() const { return modified_; }

public slots:
    void showProperties();
    void showAbout();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    std::unique_ptr<PlacedControl> createControl(const platform::ControlData& data, bool fromSavedData,
                                                 QString* error);
    bool mayDiscard();
    void setModified(bool modified);
    void updateActions();
    void updateTitle();
    QString uniqueName(const QString& className) const;
    // A place in twips where a control of that window's size covers no other control.
    QPoint freePlace(const QWidget* widget) const;
    void fail(const QString& title, const QString& text);

    platform::ComponentLoader loader_;
    FormSurface* surface_ = nullptr;
    QLabel* status_ = nullptr;
    QString path_;
    QString windowName_ = QStringLiteral("Form1");
    bool modified_ = false;

    QAction* saveAction_ = nullptr;
    QAction* deleteAction_ = nullptr;
    QAction* propertiesAction_ = nullptr;
    QAction* aboutAction_ = nullptr;
    std::function<void(const QString&, const QString&)> onMessage_;
};

} // namespace varnok::designer
