#pragma once
// The About box of the control.

class QWidget;

namespace varnok::pages {

// Shows a fresh About dialog modally over `parent`; returns when the user closes it.
void Show_About_Box(QWidget* parent);

} // namespace varnok::pages
