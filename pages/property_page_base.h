#pragma once
// The page side of the property-page framework: the changed state and the site, shared by both pages.

#include "platform/property_page.h"

#include <QList>
#include <QWidget>

namespace varnok::pages {

class PropertyPageBase : public QWidget, public platform::IPropertyPage {
public:
    // `caption` is the title of the page's tab.
    PropertyPageBase(QWidget* parent, const QString& caption);

    QWidget* Widget() override { return this; }
    QString Caption() const override { return caption_; }
    void SetPageSite(platform::IPropertyPageSite* site) override { site_ = site; }
    bool IsChanged() const override { return changed_; }
    void ClearChanged() override { setChanged(false); }
    void Release() override { delete this; }

    // The controls the page works on, the first one being the one it shows.
    const QList<platform::IDispatch*>& selectedControls() const { return selected_; }

protected:
    // Sets or clears the changed state; the site hears of every change of it.
    void setChanged(bool changed);
    void setSelectedControls(const QList<platform::IDispatch*>& objects) { selected_ = objects; }
    // Hands a failure that no call of the host is waiting for to the site.
    void reportError(const platform::DispatchError& error);

private:
    QString caption_;
    platform::IPropertyPageSite* site_ = nullptr;
    QList<platform::IDispatch*> selected_;
    bool changed_ = false;
};

} // namespace varnok::pages
