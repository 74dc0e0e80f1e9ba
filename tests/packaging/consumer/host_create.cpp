// A host program on the installed host library: creates the control by its class name through the control
// library's entry points, reads a property through the dispatch interface, and releases the control.
//   host_create
// Prints the library it loaded and the control's OverTime; exits 0 when all of that worked, 1 otherwise.

#include <varnok/core/idec_interface.h>
#include <varnok/platform/component_loader.h>
#include <varnok/platform/program_host.h>

#include <QApplication>
#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QString className = QStringLiteral("Varnok.Idec_driver");
    varnok::platform::ComponentLoader loader;
    varnok::platform::ProgramHost host(QStringLiteral("Idec_driver1"));
    QString error;
    varnok::platform::IControl* control = loader.createControl(className, &host, nullptr, &error);
    if (control == nullptr) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    QVariant overTime;
    varnok::platform::DispatchError failure;
    const bool read = varnok::platform::getProperty(control, varnok::dispid::OverTime, &overTime, &failure);
    std::printf("%s OverTime %s\n", qPrintable(loader.libraryFor(className)),
                read ? qPrintable(overTime.toString()) : qPrintable(failure.description));
    control->Release();
    return read ? 0 : 1;
}
