// Dravik: the communication test program. One window, Form1, with one communication control that the
// program creates from the control library at run time by its class name.

#include "core/messages.h"
#include "platform/component_loader.h"
#include "testapp/form1.h"

#include <varnok/version.h>

#include <QApplication>
#include <QCommandLineParser>
#include <QMessageBox>
#include <cstdio>

int main(int argc, char** argv) {
    // Whatever Qt reports on standard error, from the start on, carries the program's one prefix too.
    qSetMessagePattern(QStringLiteral("Dravik: %{message}"));
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Dravik"));
    QApplication::setApplicationVersion(QStringLiteral(VARNOK_VERSION_STRING));

    // Dravik takes no options of its own (Qt's, such as -platform, are taken by QApplication): --help and
    // --version answer, anything else is a bad argument.
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "The communication test program: one window with one communication control, reading D10 to D19 of "
        "controller 0 on COM1 (the device VARNOK_COM1 names)."));
    parser.addHelpOption();
    parser.addVersionOption();
    if (!parser.parse(QApplication::arguments()) || !parser.positionalArguments().isEmpty()) {
        const QString error = parser.errorText().isEmpty()
                                  ? QStringLiteral("unexpected argument \"%1\"")
                                        .arg(varnok::echoed(parser.positionalArguments().first()))
                                  : varnok::withArgumentsCut(parser.errorText(), QApplication::arguments());
        std::fprintf(stderr, "Dravik: %s\nusage: Dravik\n", error.toLocal8Bit().constData());
        return 2;
    }
    if (parser.isSet(QStringLiteral("help"))) {
        std::printf("%s\nExit codes:\n  0  the window was closed, or END clicked\n"
                    "  1  the control could not be created or its saved properties not restored\n"
                    "  2  a bad argument\n",
                    parser.helpText().toLocal8Bit().constData());
        return 0;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        parser.showVersion();
    }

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
