// What kind a serial device is, and the error number of a failed open.

#include "serial/serial_device.h"

#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#endif

namespace varnok {

bool isPseudoTerminal(const QString& device) {
#ifdef Q_OS_UNIX
    const QString canonical = QFileInfo(device).canonicalFilePath();
    if (canonical.startsWith(QLatin1String("/dev/pts/"))) {
        return true;
    }
    struct stat st {};
    if (::stat(QFile::encodeName(device).constData(), &st) != 0 || !S_ISCHR(st.st_mode)) {
        return false;
    }
    // Device numbers of pseudo-terminal slaves: 136 to 143 (any devpts mount), 3 (the old style).
    const unsigned int kind = major(st.st_rdev);
    return (kind >= 136 && kind <= 143) || kind == 3;
#else
    Q_UNUSED(device);
    return false;
#endif
}

int openErrorNumber(QSerialPort::SerialPortError error, int probeErrno) {
#ifdef Q_OS_UNIX
    switch (probeErrno) {
    case 0:
        break; // the node opens: the failure lies in the lock or in the set-up
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ENOTDIR:
        return commerr::DeviceNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
        return commerr::PermissionDenied;
    case EBUSY:
        return commerr::DeviceInUse;
    default:
        return commerr::OpenFailed; // not a terminal, an I/O error, ...
    }
#else
    Q_UNUSED(probeErrno);
#endif
    switch (error) {
    case QSerialPort::DeviceNotFoundError:
        return commerr::DeviceNotFound;
    case QSerialPort::PermissionError:
#ifdef Q_OS_UNIX
        // The node itself opens, so what refused is the lock another program holds.
        return commerr::DeviceInUse;
#else
        return commerr::PermissionDenied;
#endif
    case QSerialPort::ResourceError:
        return commerr::DeviceInUse;
    case QSerialPort::UnsupportedOperationError:
        return commerr::FormatRefused;
    default:
        return commerr::OpenFailed;
    }
}

} // namespace varnok
