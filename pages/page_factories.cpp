// The pages as creatable classes of the component server: "Varnok.ONCGeneral" and "Varnok.ONCPort", handed
// out by DllGetClassObject as property-page factories; and the About box that the control's ShowAboutBox
// shows.

#include "control/about_box.h"
#include "pages/dlg_about.h"
#include "pages/onc_general.h"
#include "pages/onc_port.h"
#include "platform/component_server.h"
#include "platform/property_page.h"

namespace varnok::pages {

namespace {

// A page created for a host: it keeps the library loaded while it lives.
template <typename Page> class HostedPage : public Page {
public:
    using Page::Page;

private:
    platform::LiveObject live_;
};

template <typename Page> class PageFactory : public platform::IPropertyPageFactory {
public:
    platform::IPropertyPage* CreatePage(QWidget* parent) override { return new HostedPage<Page>(parent); }
};

PageFactory<ONCGeneral> generalFactory;
PageFactory<ONCPort> portFactory;

const platform::ClassRegistration
    generalRegistration("Varnok.ONCGeneral", platform::kPropertyPageFactoryInterface,
                        static_cast<platform::IPropertyPageFactory*>(&generalFactory));
const platform::ClassRegistration
    portRegistration("Varnok.ONCPort", platform::kPropertyPageFactoryInterface,
                     static_cast<platform::IPropertyPageFactory*>(&portFactory));

// Installed as the library loads, before any control can be created.
const bool aboutBoxInstalled = (setAboutBoxFunction(&showAboutBox), true);

} // namespace

} // namespace varnok::pages
