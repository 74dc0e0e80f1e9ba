#pragma once
// The property-page host of a form designer: a window with one tab per page for a set of selected controls.
// It follows each page's changed state (Apply is enabled while any page holds changes) and offers Apply, OK
// and Cancel. A failure that a page hands back is shown with its number and text.

#include "platform/property_page.h"

#include <QDialog>
#include <QList>
#include <functional>

class QPushButton;
class QTabWidget;

namespace varnok::platform {

class PropertyPageHost : public QDialog, public IPropertyPageSite {
    Q_OBJECT
public:
    // Takes the pages: their windows become tabs, and they are released with this window.
    explicit PropertyPageHost(const QList<IPropertyPage*>& pages, QWidget* parent = nullptr);
    ~PropertyPageHost() override;

    // Hands the selection to every page, which loads from it. The objects must outlive this window.
    // False when a page could not read a control (the failure has been shown).
    bool setObjects(const QList<IDispatch*>& objects);

    // Applies every page that holds changes, in tab order, and clears the changed state of each page that
    // applied. At the first failure the failure is shown, its page brought to the front (keeping its changed
    // state), and false returned; the pages after it are not applied.
    bool applyChanges();

    // How a failure reaches the user; by default a message box with the error number and text.
    void setErrorHandler(std::function<void(const DispatchError&)> handler) { onError_ = std::move(handler); }

    const QList<IPropertyPage*>& pages() const { return pages_; }
    QTabWidget* tabs() const { return tabs_; }
    QPushButton* applyButton() const { return applyButton_; }
    QPushButton* okButton() const { return okButton_; }
    QPushButton* cancelButton() const { return cancelButton_; }
    // Whether any page holds changes.
    bool anyChanged() const;

    void PageChanged(IPropertyPage* page) override;
    void PageError(IPropertyPage* page, const DispatchError& error) override;

public slots:
    // OK: applies, and closes only when everything was applied.
    void accept() override;

protected:
    // The first field of the shown page gets the keyboard focus.
    void showEvent(QShowEvent* event) override;

private:
    void showError(const DispatchError& error);
    void updateApplyButton();

    QList<IPropertyPage*> pages_;
    QTabWidget* tabs_ = nullptr;
    QPushButton* applyButton_ = nullptr;
    QPushButton* okButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    std::function<void(const DispatchError&)> onError_;
};

} // namespace varnok::platform
