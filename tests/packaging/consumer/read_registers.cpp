// A program of a user of the installed client: reads D10 to D19 of controller 0 once and prints them.
//   read_registers DEVICE
// Exits 0 after printing "D10=... D19=...", 1 when the read fails, 2 for a wrong call, 3 when the port does
// not open.

#include <varnok/client.h>
#include <varnok/version.h>

#include <QCoreApplication>
#include <cstdio>

static_assert(VARNOK_VERSION >= VARNOK_VERSION_CHECK(1, 5, 0), "the client this program was written for");

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: read_registers DEVICE\n");
        return 2;
    }
    varnok::Client client;
    client.setPortName(QString::fromLocal8Bit(argv[1]));
    if (!client.open()) {
        std::fprintf(stderr, "%s\n", qPrintable(client.errorString()));
        return 3;
    }
    varnok::Reply* reply = client.read(0, QStringLiteral("D"), 10, 10);
    QObject::connect(reply, &varnok::Reply::finished, &app, [reply] {
        if (reply->result() != varnok::Reply::Success) {
            std::fprintf(stderr, "%s\n", qPrintable(reply->errorString()));
            QCoreApplication::exit(1);
            return;
        }
        QStringList fields;
        for (int i = 0; i < reply->values().size(); ++i) {
            fields << QStringLiteral("D%1=%2").arg(10 + i).arg(reply->values()[i]);
        }
        std::printf("%s\n", qPrintable(fields.join(QLatin1Char(' '))));
        QCoreApplication::exit(0);
    });
    const int status = QCoreApplication::exec();
    delete reply;
    return status;
}
