#include "pages/dlg_about.h"

#include <QMessageBox>

namespace varnok::pages {

void Show_About_Box(QWidget* parent) {
    QMessageBox::about(parent, QStringLiteral("About Varnok"), QStringLiteral("Varnok"));
}

} // namespace varnok::pages
