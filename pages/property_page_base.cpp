/*
 * Gives each page its fixed size and stores the selection that the host hands over, then asks the
 * derived page to load; changes of the changed state and failures go to the site once one is set.
 */
#include "pages/property_page_base.h"

#include "pages/page_support.h"

namespace varnok::pages {

PropertyPageBase::PropertyPageBase(QWidget* parent, const QString& caption)
    : QWidget(parent), caption_(caption) {
    // Every page measures 4800 x 3600 twips.
    setFixedSize(twipsSize(this, 4800, 3600));
}

bool PropertyPageBase::SetObjects(const QList<platform::IDispatch*>& objects,
                                  platform::DispatchError* error) {
    selected_ = objects;
    return load(error);
}

void PropertyPageBase::setChanged(bool changed) {
    // A call with the value already held stays silent, so the site hears only of real changes.
    if (changed_ == changed) {
        return;
    }
    changed_ = changed;
    if (site_) {
        site_->PageChanged(this);
    }
}

void PropertyPageBase::reportError(const platform::DispatchError& error) {
    if (site_) {
        site_->PageError(this, error);
    }
}

} // namespace varnok::pages
