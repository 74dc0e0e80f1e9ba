// Dravik: the communication test program. One window, Form1, with one communication control that the
// program creates from the control library at run time by its class name.

#include "platform/component_loader.h"
#include "testapp/form1.h"

#include <QApplication>
#include <QMessageBox>
#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Dravik"));

    // The loader outlives the window: the control goes first, then its library.
    varnok::platform::ComponentLoader loader;
    int code = 0;
    {
        dravik::Form1 form(loader);
        if (!form.loaded()) {
            std::fprintf(stderr, "Dravik: %s\n", form.loadError().toLocal8Bit().constData());
            QMessageBox::critical(nullptr, QStringLiteral("Communication test program"), form.loadError());
            return 1;
        }
        form.show();
        form.start();
        code = QApplication::exec();
    }
    return code;
}
