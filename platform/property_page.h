#pragma once
// The property-page framework: what a form designer's page host and a control's property pages say to each
// other. A page edits the selected controls only through their dispatch interface, by member name, so it
// works on any object that answers those names.

#include "platform/com.h"

#include <QList>
#include <QString>

class QWidget;

namespace varnok::platform {

class IPropertyPage;

// The host's end of a page.
class IPropertyPageSite {
public:
    virtual ~IPropertyPageSite() = default;
    // The page's changed state has been set or cleared: the host updates its Apply button.
    virtual void PageChanged(IPropertyPage* page) = 0;
    // A failure raised while the page worked on its own (a timer load), not inside a call of the host.
    virtual void PageError(IPropertyPage* page, const DispatchError& error) = 0;
};

// One property page.
class IPropertyPage {
public:
    virtual ~IPropertyPage() = default;
    // The page's window, to be placed in the host's window (which takes it as a child).
    virtual QWidget* Widget() = 0;
    // The title of the page's tab ("General", "Port Settings").
    virtual QString Caption() const = 0;
    // Connects the host (nullptr disconnects).
    virtual void SetPageSite(IPropertyPageSite* site) = 0;
    // The selection changed (also when the page is first shown): the page loads from the controls. The page
    // keeps the pointers; the host keeps the objects alive while the page has them. False with `error`
    // filled when reading a control failed; the page then shows what it loaded before the failure.
    virtual bool SetObjects(const QList<IDispatch*>& objects, DispatchError* error) = 0;
    // Writes the page's values into every selected control in order. False with `error` filled when a
    // control refused a value; the controls after it are not written.
    virtual bool Apply(DispatchError* error) = 0;
    // Whether the page holds something to apply.
    virtual bool IsChanged() const = 0;
    // Clears the changed state. The host does so after the page applied successfully; a page need not clear
    // it itself.
    virtual void ClearChanged() = 0;
    // Destroys the page and its window.
    virtual void Release() = 0;
};

// Creates pages of one class ("Varnok.ONCGeneral", "Varnok.ONCPort"), handed out by the library entry point
// DllGetClassObject for the interface name kPropertyPageFactoryInterface.
class IPropertyPageFactory {
public:
    virtual ~IPropertyPageFactory() = default;
    // A new page whose window is a child of `parent` (may be nullptr).
    virtual IPropertyPage* CreatePage(QWidget* parent) = 0;
};

inline constexpr const char* kPropertyPageFactoryInterface = "IPropertyPageFactory";

} // namespace varnok::platform
