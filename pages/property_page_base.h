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
    // Keeps the selection and loads the page from its first control.
    bool SetObjects(const QList<platform::IDispatch*>& objects, platform::DispatchError* error) override;

    // The controls the page works on, the first one being the one it shows.
    const QList<platform::IDispatch*>& selectedControls() const { return selected_; }

protected:
    // Loads the page from the first selected control; nothing to do without a selection. False with `error`
    // filled when reading the control failed.
    virtual bool load(platform::DispatchError* error) = 0;
    // Sets or clears the changed state; the site hears of every change of it.
    void setChanged(bool changed);
    // Hands a failure that no call of the host is waiting for to the site.
    void reportError(const platform::DispatchError& error);

private:
    QString caption_;
    platform::IPropertyPageSite* site_ = nullptr;
    QList<platform::IDispatch*> selected_;
    bool changed_ = false;
};

} // namespace varnok::pages
