// Polls data registers D10 to D19 of controller 0 every 100 ms and prints them.
//   poll_registers /dev/ttyUSB0 [settings] [count]
// Ends after `count` polls (default: never).

#include <varnok/client.h>

#include <QCoreApplication>
#include <QTimer>
#include <cstdio>

// Reads ten word registers of controller 0 through the client on each tick of a 100 ms timer and
// prints one line per finished reply: the values, or the reply's error text. Exit status 2 means
// bad usage or settings, 3 a line that does not open; after COUNT replies it is 0 when none
// failed, else 1.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: poll_registers DEVICE [SETTINGS] [COUNT]\n");
        return 2;
    }

    varnok::Client client;
    client.setPortName(args[1]);
    if (args.size() > 2 && !client.setSettings(args[2])) {
        std::fprintf(stderr, "%s\n", qPrintable(client.errorString()));
        return 2;
    }
    if (!client.open()) {
        std::fprintf(stderr, "%s\n", qPrintable(client.errorString()));
        return 3;
    }
    // Without a COUNT this is -1, and a COUNT that is 0 or not a number gives 0; both run forever,
    // since only a positive count is decremented.
    int left = args.size() > 3 ? args[3].toInt() : -1;
    int failures = 0;

    QTimer timer;
    // Each tick starts a new read without waiting for earlier replies to finish.
    QObject::connect(&timer, &QTimer::timeout, &client, [&] {
        varnok::Reply* reply = client.read(0, QStringLiteral("D"), 10, 10);
        QObject::connect(reply, &varnok::Reply::finished, reply, [&, reply] {
            if (reply->result() == varnok::Reply::Success) {
                QString line;
                for (int i = 0; i < reply->values().size(); ++i) {
                    line += QStringLiteral("D%1=%2 ").arg(10 + i).arg(reply->values()[i]);
                }
                std::printf("%s\n", qPrintable(line.trimmed()));
            } else {
                ++failures;
                std::printf("%s\n", qPrintable(reply->errorString()));
            }
            std::fflush(stdout);
            // deleteLater rather than delete, because the reply is still emitting finished while
            // this handler runs.
            reply->deleteLater();
            if (left > 0 && --left == 0) {
                app.exit(failures == 0 ? 0 : 1);
            }
        });
    });
    timer.start(100);
    return app.exec();
}
