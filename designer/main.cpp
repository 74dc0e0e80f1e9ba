// varnok-designer: opens a saved form, shows its controls as a form designer does (not running), and lets
// the user select them, edit them through their property pages, see their About box, add controls and save
// the form again.

#include "designer/designer_window.h"

#include <varnok/version.h>

#include <QApplication>
#include <QCommandLineParser>
#include <QFileInfo>

int main(int argc, char** argv) {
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
    parser.process(app);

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
