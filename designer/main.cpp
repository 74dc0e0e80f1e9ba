// varnok-designer: opens a saved form, shows its controls as a form designer does (not running), and lets
// the user select them, edit them through their property pages, see their About box, add controls and save
// the form again.

#include "core/messages.h"
#include "designer/designer_window.h"

#include <varnok/version.h>

#include <QApplication>
#include <QCommandLineParser>
#include <QFileInfo>
#include <cstdio>

int main(int argc, char** argv) {
    // Whatever Qt reports on standard error, from the start on, carries the program's one prefix too.
    qSetMessagePattern(QStringLiteral("varnok-designer: %{message}"));
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("varnok-designer"));
    QApplication::setApplicationVersion(QStringLiteral(VARNOK_VERSION_STRING));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Form designer for Varnok controls."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("form"),
                                 QStringLiteral("The form file to open; a file that does not exist yet is "
                                                "created at the first save."),
                                 QStringLiteral("[form]"));
    // Not process(): it ends the program with exit code 1 on an unknown option, where every bad argument
    // is 2.
    if (!parser.parse(QApplication::arguments()) || parser.positionalArguments().size() > 1) {
        const QString error =
            parser.errorText().isEmpty()
                ? QStringLiteral("one form file, not %1").arg(parser.positionalArguments().size())
                : varnok::withArgumentsCut(parser.errorText(), QApplication::arguments());
        std::fprintf(stderr, "varnok-designer: %s\nusage: varnok-designer [FORM-FILE]\n",
                     error.toLocal8Bit().constData());
        return 2;
    }
    if (parser.isSet(QStringLiteral("help"))) {
        std::printf("%s\nExit codes:\n  0  the window was closed\n  2  a bad argument\n",
                    parser.helpText().toLocal8Bit().constData());
        return 0;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        parser.showVersion();
    }

    varnok::designer::DesignerWindow window;
    const QStringList args = parser.positionalArguments();
    if (!args.isEmpty()) {
        const QString path = args.first();
        if (QFileInfo::exists(path)) {
            window.openForm(path);
        } else {
            window.newForm(QFileInfo(path).absoluteFilePath());
        }
    }
    window.show();
    return QApplication::exec();
}
