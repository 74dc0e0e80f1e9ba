#pragma once
// The About box of the control.

#include <QDialog>

class QLabel;

namespace varnok::pages {

// Shows a fresh About dialog modally over `parent`; returns when the user closes it.
void showAboutBox(QWidget* parent);

// The About dialog: fixed texts about the component and the library's version, which it writes each time
// it becomes the active window. It has no button of its own; its window's close button closes it.
class DlgAbout : public QDialog {
    Q_OBJECT
public:
    explicit DlgAbout(QWidget* parent = nullptr);

    // "Version : 1.5.0", from the library's version numbers.
    static QString versionText();

    QLabel* versionLabel() const { return lbl_Version; }

protected:
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QLabel* lbl_Version = nullptr;
};

} // namespace varnok::pages
