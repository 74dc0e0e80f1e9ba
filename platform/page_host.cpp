/*
 * Builds a tabbed dialog around a list of property pages and acts as their site. The constructor
 * turns each page's window into a tab and connects the page back to the dialog; setObjects loads
 * every page from the selection, and applyChanges writes the changed pages in tab order. The Apply
 * button is re-enabled from the pages' changed flags after each load, apply and PageChanged call.
 * Failures go to the handler set by setErrorHandler, or else to a message box.
 */
#include "platform/page_host.h"

#include <QDialogButtonBox>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

namespace varnok::platform {

namespace {

// Puts the keyboard focus into the first field of a page that takes it.
void focusFirstField(QWidget* page) {
    // Walks the focus chain from the widget after the page and stops when it wraps back to the
    // page or ends; widgets outside the page are skipped by the ancestor test.
    for (QWidget* w = page->nextInFocusChain(); w && w != page; w = w->nextInFocusChain()) {
        if (page->isAncestorOf(w) && (w->focusPolicy() & Qt::TabFocus) && w->isEnabled() &&
            w->isVisibleTo(page)) {
            w->setFocus(Qt::TabFocusReason);
            return;
        }
    }
}

} // namespace

PropertyPageHost::PropertyPageHost(const QList<IPropertyPage*>& pages, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      pages_(pages) {
    setObjectName(QStringLiteral("PropertyPageHost"));
    setWindowTitle(QStringLiteral("Property Pages"));

    auto* layout = new QVBoxLayout(this);
    // SetFixedSize keeps the dialog at the size its layout asks for, so it cannot be resized by
    // hand.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    tabs_ = new QTabWidget(this);
    layout->addWidget(tabs_);
    for (IPropertyPage* page : pages_) {
        tabs_->addTab(page->Widget(), page->Caption());
        // With this dialog as their site, the pages' PageChanged and PageError calls reach
        // updateApplyButton and showError.
        page->SetPageSite(this);
    }

    auto* buttons =
        new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Apply, this);
    layout->addWidget(buttons);
    okButton_ = buttons->button(QDialogButtonBox::Ok);
    cancelButton_ = buttons->button(QDialogButtonBox::Cancel);
    applyButton_ = buttons->button(QDialogButtonBox::Apply);
    // accepted runs the overridden accept, which applies first; rejected closes without applying.
    connect(buttons, &QDialogButtonBox::accepted, this, &PropertyPageHost::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &PropertyPageHost::reject);
    connect(applyButton_, &QPushButton::clicked, this, [this] { applyChanges(); });
    connect(tabs_, &QTabWidget::currentChanged, this, [this] {
        if (QWidget* page = tabs_->currentWidget()) {
            focusFirstField(page);
        }
    });
    updateApplyButton();
}

void PropertyPageHost::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (QWidget* page = tabs_->currentWidget()) {
        focusFirstField(page);
    }
}

PropertyPageHost::~PropertyPageHost() {
    // The pages go before the tab widget that holds their windows.
    for (IPropertyPage* page : pages_) {
        // The site is cleared before Release, so a page being destroyed cannot call back into this
        // dialog.
        page->SetPageSite(nullptr);
        page->Release();
    }
    pages_.clear();
}

bool PropertyPageHost::setObjects(const QList<IDispatch*>& objects) {
    bool allLoaded = true;
    for (IPropertyPage* page : pages_) {
        DispatchError error;
        // Every page is loaded even after one fails, and each failure is shown on its own.
        if (!page->SetObjects(objects, &error)) {
            showError(error);
            allLoaded = false;
        }
    }
    updateApplyButton();
    return allLoaded;
}

bool PropertyPageHost::applyChanges() {
    for (IPropertyPage* page : pages_) {
        if (!page->IsChanged()) {
            continue;
        }
        DispatchError error;
        if (!page->Apply(&error)) {
            // ClearChanged is skipped for the failing page, so it stays marked changed.
            tabs_->setCurrentWidget(page->Widget());
            updateApplyButton();
            showError(error);
            return false;
        }
        // Clearing right after each successful Apply means that after a failure only the failed
        // page and those after it stay changed, so a second Apply does not write the earlier pages
        // again.
        page->ClearChanged();
    }
    updateApplyButton();
    return true;
}

bool PropertyPageHost::anyChanged() const {
    for (IPropertyPage* page : pages_) {
        if (page->IsChanged()) {
            return true;
        }
    }
    return false;
}

void PropertyPageHost::PageChanged(IPropertyPage*) {
    updateApplyButton();
}

void PropertyPageHost::PageError(IPropertyPage*, const DispatchError& error) {
    showError(error);
}

void PropertyPageHost::accept() {
    if (applyChanges()) {
        QDialog::accept();
    }
}

void PropertyPageHost::showError(const DispatchError& error) {
    if (onError_) {
        onError_(error);
        return;
    }
    QMessageBox::critical(this, windowTitle(),
                          QStringLiteral("Error %1: %2").arg(error.number).arg(error.description));
}

void PropertyPageHost::updateApplyButton() {
    applyButton_->setEnabled(anyChanged());
}

} // namespace varnok::platform
