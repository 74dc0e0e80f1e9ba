// Polls data registers D10 to D19 of controller 0 from a window drawn in Qt Designer. The window is
// poll_form.ui, which holds the control; uic turns it into Ui::PollForm. The values arrive through the
// control's Qt signals, and the next read starts once the control is idle again.
//   poll_form [COUNT]
// COM1 is the device VARNOK_COM1 names. Each read prints one line, "D10=43 D11=43 ... D19=43" or
// "error 29"; the program ends after COUNT reads (default: never).

#include "ui_poll_form.h"

#include <QApplication>
#include <QTimer>
#include <cstdio>

using varnok::Idec_driver;

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    Ui::PollForm ui;
    ui.setupUi(&window);
    const QList<QLabel*> values = {ui.dr10, ui.dr11, ui.dr12, ui.dr13, ui.dr14,
                                   ui.dr15, ui.dr16, ui.dr17, ui.dr18, ui.dr19};
    Idec_driver* idec = ui.idec;
    int left = app.arguments().size() > 1 ? app.arguments().at(1).toInt() : -1;

    const auto poll = [idec] {
        QString reference = QStringLiteral("D10-19"), device = QStringLiteral("0"),
                type = QStringLiteral("D"), first = QStringLiteral("10"), count = QStringLiteral("10");
        idec->IdecRead(reference, device, type, first, count);
    };
    QObject::connect(idec, &Idec_driver::replyIdecBusy, &window, [&](bool busy) {
        if (!busy && left != 0) {
            QTimer::singleShot(100, idec, poll);
        }
    });
    QObject::connect(
        idec, &Idec_driver::replyIdecRead, &window,
        [&](const QString&, const QString&, const QString&, const QString& data, const QString& code) {
            QStringList line;
            if (code == QLatin1String("0")) {
                for (int i = 0; i < values.size(); ++i) {
                    const QString text = QStringLiteral("D%1=%2").arg(10 + i).arg(data.mid(5 * i, 5).toInt());
                    values[i]->setText(text);
                    line << text;
                }
            } else {
                line << QStringLiteral("error ") + code;
            }
            ui.reply->setText(QStringLiteral("Last reply: code %1").arg(code));
            std::printf("%s\n", qPrintable(line.join(QLatin1Char(' '))));
            std::fflush(stdout);
            if (left > 0 && --left == 0) {
                app.quit();
            }
        });

    QString error;
    idec->Open_Port(QStringLiteral("1"), error);
    if (error != QLatin1String("0")) {
        std::fprintf(stderr, "poll_form: COM1 does not open: error%s\n", qPrintable(error));
        return 3;
    }
    window.show();
    QTimer::singleShot(0, idec, poll);
    const int status = app.exec();
    idec->Open_Port(QStringLiteral("0"), error);
    return status;
}
