#include "pages/onc_general.h"

#include "pages/page_support.h"

#include <QLabel>
#include <QLineEdit>

namespace varnok::pages {

ONCGeneral::ONCGeneral(QWidget* parent) : PropertyPageBase(parent, QStringLiteral("General")) {
    setObjectName(QStringLiteral("ONCGeneral"));

    Label1 = new QLabel(QStringLiteral("Caption :"), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setFont(serifFont(true, true));
    Label1->adjustSize();
    moveToTwips(Label1, 120, 240);

    txtCaption = new QLineEdit(this);
    txtCaption->setObjectName(QStringLiteral("txtCaption"));
    txtCaption->setGeometry(twipsRect(this, 120, 550, 2535, 375));
    // Every change of the text, typed or set by the page.
    connect(txtCaption, &QLineEdit::textChanged, this, [this] { captionTextChanged(); });
}

bool ONCGeneral::load(platform::DispatchError* error) {
    if (selectedControls().isEmpty()) {
        return true;
    }
    QVariant caption;
    if (!platform::getProperty(selectedControls().first(), QStringLiteral("Caption"), &caption, error)) {
        return false;
    }
    // The change this raises finds the text equal to the caption and marks nothing.
    txtCaption->setText(caption.toString());
    return true;
}

void ONCGeneral::captionTextChanged() {
    if (selectedControls().isEmpty()) {
        return;
    }
    QVariant caption;
    platform::DispatchError error;
    if (!platform::getProperty(selectedControls().first(), QStringLiteral("Caption"), &caption, &error)) {
        reportError(error);
        return;
    }
    // A text that differs from the first control's caption marks the page; nothing here unmarks it.
    if (caption.toString() != txtCaption->text()) {
        setChanged(true);
    }
}

bool ONCGeneral::Apply(platform::DispatchError* error) {
    const QString text = txtCaption->text();
    for (platform::IDispatch* control : selectedControls()) {
        if (!platform::putProperty(control, QStringLiteral("Caption"), text, error)) {
            return false;
        }
    }
    setChanged(false);
    return true;
}

} // namespace varnok::pages
