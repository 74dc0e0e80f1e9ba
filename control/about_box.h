#pragma once
// What the control's ShowAboutBox shows. The library's page side installs its About box when the library
// loads; the control itself knows no dialog. Without one, ShowAboutBox does nothing.

class QWidget;

namespace varnok {

// Shows the control's About box modally over `parent` and returns when the user has closed it.
using AboutBoxFunction = void (*)(QWidget* parent);
void setAboutBoxFunction(AboutBoxFunction show);

} // namespace varnok
