// Opens port 1 (mapped by VARNOK_COM1) and exits with the error number less 8000, or 0 when it opened.
#include "core/varnok_error.h"
#include "serial/mscomm.h"

#include <QCoreApplication>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    varnok::MSComm comm;
    try {
        comm.setPortOpen(true);
    } catch (const varnok::VarnokError& e) {
        return e.number() >= 8000 && e.number() < 8100 ? e.number() - 8000 : 100;
    }
    return 0;
}
