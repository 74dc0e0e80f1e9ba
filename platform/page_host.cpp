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
    layout->setSizeConstraint(QLayout::SetFixedSize);
    tabs_ = new QTabWidget(this);
    layout->addWidget(tabs_);
    for (IPropertyPage* page : pages_) {
        tabs_->addTab(page->Widget(), page->Caption());
        page->SetPageSite(this);
    }

    auto* buttons =
        new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Apply, this);
    layout->addWidget(buttons);
    okButton_ = buttons->button(QDialogButtonBox::Ok);
    cancelButton_ = buttons->button(QDialogButtonBox::Cancel);
    applyButton_ = buttons->button(QDialogButtonBox::Apply);
    connect(buttons, &QDialogButtonBox::accepted, this, &PropertyPageHost::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &PropertyPageHost::reject);
    connect(applyButton_, &QPushButton::clicked, this, [this] { ApplyChanges(); });
    connect(tabs_, &QTabWidget::currentChanged, this, [this] {
        if (QWidget* page = tabs_->currentWidget()) {
            focusFirstField(page);
        }
    });
    UpdateApplyButton();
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
        page->SetPageSite(nullptr);
        page->Release();
    }
    pages_.clear();
}

bool PropertyPageHost::SetObjects(const QList<IDispatch*>& objects) {
    bool allLoaded = true;
    for (IPropertyPage* page : pages_) {
        DispatchError error;
        if (!page->SetObjects(objects, &error)) {
            ShowError(error);
            allLoaded = false;
        }
    }
    UpdateApplyButton();
    return allLoaded;
}

bool PropertyPageHost::ApplyChanges() {
    for (IPropertyPage* page : pages_) {
        if (!page->IsChanged()) {
            continue;
        }
        DispatchError error;
        if (!page->Apply(&error)) {
            tabs_->setCurrentWidget(page->Widget());
            UpdateApplyButton();
            ShowError(error);
            return false;
        }
        page->ClearChanged();
    }
    UpdateApplyButton();
    return true;
}

bool PropertyPageHost::AnyChanged() const {
    for (IPropertyPage* page : pages_) {
        if (page->IsChanged()) {
            return true;
        }
    }
    return false;
}

void PropertyPageHost::PageChanged(IPropertyPage*) {
    UpdateApplyButton();
}

void PropertyPageHost::PageError(IPropertyPage*, const DispatchError& error) {
    ShowError(error);
}

void PropertyPageHost::accept() {
    if (ApplyChanges()) {
        QDialog::accept();
    }
}

void PropertyPageHost::ShowError(const DispatchError& error) {
    if (onError_) {
        onError_(error);
        return;
    }
    QMessageBox::critical(this, windowTitle(),
                          QStringLiteral("Error %1: %2").arg(error.number).arg(error.description));
}

void PropertyPageHost::UpdateApplyButton() {
    applyButton_->setEnabled(AnyChanged());
}

} // namespace varnok::platform
