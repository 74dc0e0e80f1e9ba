// A program on the installed control library that places the control on its own window, as a form drawn in
// Qt Designer does: opens COM1, reads D10 to D19 of controller 0 once through the control's Qt signal and
// prints them. Before that, a settings text the control refuses must reach it as the installed error type.
//   VARNOK_COM1=DEVICE control_place
// Exits 0 after printing "D10=... D19=...", 1 when the read fails, 3 when the port does not open, 4 when the
// refused settings text is not thrown as varnok::VarnokError 380.

#include <varnok/idec_driver.h>

#include <QApplication>
#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    auto* idec = new varnok::Idec_driver(&window);
    QObject::connect(
        idec, &varnok::Idec_driver::replyIdecRead, &window,
        [](const QString&, const QString&, const QString&, const QString& data, const QString& code) {
            if (code != QLatin1String("0")) {
                std::fprintf(stderr, "result %s\n", qPrintable(code));
                QApplication::exit(1);
                return;
            }
            QStringList fields;
            for (int i = 0; i < 10; ++i) {
                fields << QStringLiteral("D%1=%2").arg(10 + i).arg(data.mid(5 * i, 5).toInt());
            }
            std::printf("%s\n", qPrintable(fields.join(QLatin1Char(' '))));
            QApplication::exit(0);
        });
    try {
        idec->setSettings(QStringLiteral("9600,x,7,1"));
        std::fprintf(stderr, "setSettings took the parity x\n");
        return 4;
    } catch (const varnok::VarnokError& refused) {
        if (refused.number() != 380) {
            std::fprintf(stderr, "setSettings threw %d: %s\n", refused.number(), refused.what());
            return 4;
        }
    }
    QString error;
    idec->Open_Port(QStringLiteral("1"), error);
    if (error != QLatin1String("0")) {
        std::fprintf(stderr, "COM1 does not open: error%s\n", qPrintable(error));
        return 3;
    }
    QString reference = QStringLiteral("D10-19"), device = QStringLiteral("0"), type = QStringLiteral("D"),
            first = QStringLiteral("10"), count = QStringLiteral("10");
    idec->IdecRead(reference, device, type, first, count);
    const int status = QApplication::exec();
    idec->Open_Port(QStringLiteral("0"), error);
    return status;
}
