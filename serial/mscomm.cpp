#include "serial/mscomm.h"

#include "core/messages.h"
#include "core/text_helpers.h"
#include "core/varnok_error.h"
#ifdef Q_OS_UNIX
#include "serial/unix_line_reader.h"
#endif

#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSerialPort>
#include <QSocketNotifier>
#include <climits>
#include <utility>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

namespace varnok {

namespace {

[[noreturn]] void throwCommError(int number, const QString& detail = QString()) {
    QString text = commErrorText(number);
    if (!detail.isEmpty()) {
        text += QStringLiteral(": ") + detail;
    }
    throw VarnokError(number, text);
}

// A settings text quoted in an error message, cut short so that a huge text does not make a huge message.
QString quoted(const QString& text) {
    return QLatin1Char('"') + echoed(text) + QLatin1Char('"');
}

[[noreturn]] void badSettings(const QString& text, const QString& why) {
    throwCommError(commerr::InvalidPropertyValue, QStringLiteral("settings %1: %2").arg(quoted(text), why));
}

#ifdef Q_OS_UNIX
QString systemReason(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// Opens the device node once more, only to learn why an open failed: 0 when it opens and is a terminal,
// else the system's error number (ENOTTY for a node that is not a terminal).
int probeDevice(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    const int result = ::isatty(fd) ? 0 : ENOTTY;
    ::close(fd);
    return result;
}
#endif

// The line on a serial device. QSerialPort opens the device and sets its format. On Unix the descriptor is
// then read and written directly: a read notifier of our own, which can be held back while a reply is still
// on its way (awaitBytes), one system call per chunk and no second buffer; writing hands the whole frame to
// the system in one call. Elsewhere QSerialPort reads and writes.
class SerialLine final : public LineBackend {
public:
    SerialLine() {
#ifndef Q_OS_UNIX
        connect(&port_, &QSerialPort::readyRead, this, [this] { emit readyRead(); });
#endif
        connect(&port_, &QSerialPort::errorOccurred, this, &SerialLine::onPortError);
    }

    ~SerialLine() override {
        close();
    }

    void open(const QString& device, const LineSettings& settings) override {
        close();
        QString path = device;
#ifdef Q_OS_UNIX
        const QFileInfo info(device);
        if (!info.exists()) {
            throwCommError(commerr::DeviceNotFound, device);
        }
        // The resolved path, so that every name of one device (a symlink, say) meets the same lock.
        const QString canonical = info.canonicalFilePath();
        if (!canonical.isEmpty()) {
            path = canonical;
        }
#endif
        pty_ = isPseudoTerminal(path);
        // Open with the plain 8N1 format, then apply the settings one by one, each checked: QSerialPort
        // passes over a format the device refuses while opening.
        port_.setPortName(path);
        port_.setBaudRate(QSerialPort::Baud9600);
        port_.setDataBits(QSerialPort::Data8);
        port_.setParity(QSerialPort::NoParity);
        port_.setStopBits(QSerialPort::OneStop);
        port_.setFlowControl(QSerialPort::NoFlowControl);
        if (!port_.open(QIODevice::ReadWrite)) {
            const QSerialPort::SerialPortError error = port_.error();
            const QString reason = port_.errorString();
            port_.clearError();
            int probe = 0;
#ifdef Q_OS_UNIX
            probe = probeDevice(path);
#endif
            const int number = openErrorNumber(error, probe);
            // QSerialPort words a lock that another program holds as a permission error: a device in use
            // is told by its own text alone.
            throwCommError(number, number == commerr::DeviceInUse
                                       ? device
                                       : QStringLiteral("%1 (%2)").arg(device, reason));
        }
#ifdef Q_OS_UNIX
        // QSerialPort's lock file is keyed by name and root passes its exclusive mode; an advisory lock on
        // the device itself also keeps out a second user that reaches it under another name.
        if (::flock(port_.handle(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
            port_.close();
            throwCommError(commerr::DeviceInUse, device);
        }
#endif
        try {
            applyLine(settings);
        } catch (...) {
            port_.close();
            throw;
        }
#ifdef Q_OS_UNIX
        if (const int refused = applyRs485(static_cast<int>(port_.handle()), settings.rs485, &rs485_)) {
            port_.close();
            throwCommError(commerr::Rs485Refused,
                           QStringLiteral("%1 (%2)").arg(device, systemReason(refused)));
        }
#endif
        current_ = settings;
        device_ = device;
#ifdef Q_OS_UNIX
        startReading();
#endif
    }

    void close() override {
        failing_ = false;
#ifdef Q_OS_UNIX
        stopReading();
#endif
        if (port_.isOpen()) {
            port_.close();
        }
        port_.clearError();
    }

    bool isOpen() const override {
        return port_.isOpen();
    }

    Rs485Options rs485InEffect() const override {
        return port_.isOpen() ? rs485_ : Rs485Options{};
    }

    void applySettings(const LineSettings& settings) override {
        if (!port_.isOpen()) {
            return;
        }
        try {
            applyLine(settings);
        } catch (const VarnokError&) {
            try {
                applyLine(current_);
            } catch (const VarnokError&) {
                // The previous settings were accepted before; nothing more to do if they are not now.
            }
            throw;
        }
        current_ = settings;
#ifdef Q_OS_UNIX
        if (reader_) {
            reader_->setCharacterTime(characterNs());
        }
#endif
    }

    void write(const QByteArray& bytes) override {
        if (!port_.isOpen()) {
            throwCommError(commerr::PortNotOpen);
        }
#ifdef Q_OS_UNIX
        if (reader_) {
            reader_->frameSent(static_cast<int>(bytes.size()));
        }
        const int fd = static_cast<int>(port_.handle());
        const char* data = bytes.constData();
        qsizetype left = bytes.size();
        while (left > 0) {
            const ssize_t written = ::write(fd, data, static_cast<size_t>(left));
            if (written > 0) {
                data += written;
                left -= written;
                continue;
            }
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // The system's buffer is full: wait for room, no longer than a slow line needs to drain.
                pollfd p{fd, POLLOUT, 0};
                const int ready = ::poll(&p, 1, kWriteRoomTimeoutMs);
                if (ready > 0 && (p.revents & POLLOUT) != 0) {
                    continue;
                }
                if (ready < 0 && errno == EINTR) {
                    continue;
                }
                throwCommError(commerr::WriteFailed, ready == 0
                                                         ? QStringLiteral("%1 (no room to send)").arg(device_)
                                                         : QStringLiteral("%1 (line hung up)").arg(device_));
            }
            throwCommError(commerr::WriteFailed,
                           QStringLiteral("%1 (%2)").arg(device_, systemReason(written < 0 ? errno : EIO)));
        }
#else
        if (port_.write(bytes) != bytes.size()) {
            throwCommError(commerr::WriteFailed, QStringLiteral("%1 (%2)").arg(device_, port_.errorString()));
        }
        while (port_.bytesToWrite() > 0) {
            if (!port_.waitForBytesWritten(kWriteRoomTimeoutMs)) {
                throwCommError(commerr::WriteFailed,
                               QStringLiteral("%1 (%2)").arg(device_, port_.errorString()));
            }
        }
#endif
    }

    QByteArray readAll() override {
        if (!port_.isOpen()) {
            return {};
        }
#ifdef Q_OS_UNIX
        return reader_ ? reader_->takeAll() : QByteArray();
#else
        return port_.readAll();
#endif
    }

#ifdef Q_OS_UNIX
    void awaitBytes(int count) override {
        if (reader_) {
            reader_->awaitBytes(count);
        }
    }
#endif

private:
    static constexpr int kWriteRoomTimeoutMs = 2000;

    void applyLine(const LineSettings& s) {
        // A pseudo-terminal has no line speed; a refused baud rate there changes nothing that matters.
        if (!port_.setBaudRate(s.baud) && !pty_) {
            refused(QStringLiteral("baud rate %1").arg(s.baud));
        }
        port_.clearError();
        if (pty_) {
            // It carries bytes, not a character format: data bits, parity and stop bits do not apply.
            return;
        }
        if (!port_.setDataBits(static_cast<QSerialPort::DataBits>(s.dataBits))) {
            refused(QStringLiteral("%1 data bits").arg(s.dataBits));
        }
        // The parity letters and QSerialPort's values for them.
        static constexpr std::pair<char, QSerialPort::Parity> kParities[] = {{'E', QSerialPort::EvenParity},
                                                                             {'O', QSerialPort::OddParity},
                                                                             {'N', QSerialPort::NoParity},
                                                                             {'M', QSerialPort::MarkParity},
                                                                             {'S', QSerialPort::SpaceParity}};
        QSerialPort::Parity parity = QSerialPort::NoParity;
        for (const auto& [letter, value] : kParities) {
            if (letter == s.parity) {
                parity = value;
            }
        }
        if (!port_.setParity(parity)) {
            refused(QStringLiteral("parity %1").arg(QLatin1Char(s.parity)));
        }
        const QSerialPort::StopBits stop = s.stopBits == 2     ? QSerialPort::TwoStop
                                           : s.stopBits == 1.5 ? QSerialPort::OneAndHalfStop
                                                               : QSerialPort::OneStop;
        if (!port_.setStopBits(stop)) {
            refused(QStringLiteral("%1 stop bits").arg(s.stopBits));
        }
    }

    [[noreturn]] void refused(const QString& what) {
        const QString reason = port_.errorString();
        port_.clearError();
        throwCommError(commerr::FormatRefused,
                       QStringLiteral("%1, %2 (%3)").arg(port_.portName(), what, reason));
    }

    // A failure of the open line. The line is closed from the event loop, not inside QSerialPort's own
    // notification; until then a second report is ignored.
    void onPortError(QSerialPort::SerialPortError error) {
        if (!port_.isOpen() || failing_) {
            return;
        }
        if (error == QSerialPort::ReadError) {
            // QSerialPort also reports an empty read as an error; only a hung-up or failed descriptor ends
            // the line.
            if (!lineGone()) {
                port_.clearError();
                return;
            }
        } else if (error != QSerialPort::ResourceError && error != QSerialPort::WriteError) {
            return;
        }
        failing_ = true;
        QMetaObject::invokeMethod(this, &SerialLine::endFailedLine, Qt::QueuedConnection);
    }

    bool lineGone() {
#ifdef Q_OS_UNIX
        pollfd p{static_cast<int>(port_.handle()), POLLIN, 0};
        if (::poll(&p, 1, 0) < 0) {
            return false;
        }
        return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
#else
        return true;
#endif
    }

    void endFailedLine() {
        if (!failing_) {
            return; // closed (and maybe reopened) meanwhile
        }
        close();
        emit lineError();
    }

#ifdef Q_OS_UNIX
    void startReading() {
        // QSerialPort's own read notifier would read every arrival into its buffer; ours takes its place.
        for (QSocketNotifier* notifier : port_.findChildren<QSocketNotifier*>()) {
            if (notifier->type() == QSocketNotifier::Read) {
                notifier->setEnabled(false);
            }
        }
        reader_ = std::make_unique<UnixLineReader>(static_cast<int>(port_.handle()), characterNs());
        connect(reader_.get(), &UnixLineReader::readyRead, this, &LineBackend::readyRead);
        connect(reader_.get(), &UnixLineReader::failed, this, [this] {
            failing_ = true;
            QMetaObject::invokeMethod(this, &SerialLine::endFailedLine, Qt::QueuedConnection);
        });
    }

    void stopReading() {
        reader_.reset();
    }

    double characterNs() const {
        const double bits = 1 + current_.dataBits + (current_.parity == 'N' ? 0 : 1) + current_.stopBits;
        return current_.baud > 0 ? bits * 1e9 / current_.baud : 0.0;
    }

    std::unique_ptr<UnixLineReader> reader_;
#endif

    QSerialPort port_;
    LineSettings current_; // the settings in force on the open line
    Rs485Options rs485_;   // as the driver took it
    QString device_;
    bool pty_ = false;
    bool failing_ = false;
};

} // namespace

QString commErrorText(int number) {
    static constexpr struct {
        int number;
        const char* text;
    } kTexts[] = {
        {commerr::InvalidPropertyValue, "Invalid property value"},
        {commerr::PortOpen, "Operation not valid while the port is open"},
        {commerr::InvalidPortNumber, "Invalid port number"},
        {commerr::PortAlreadyOpen, "Port already open"},
        {commerr::DeviceNotFound, "Device not found"},
        {commerr::PermissionDenied, "Permission denied"},
        {commerr::DeviceInUse, "Device in use"},
        {commerr::PortNotOpen, "Port not open"},
        {commerr::FormatRefused, "Line format refused"},
        {commerr::WriteFailed, "Write failed"},
        {commerr::OpenFailed, "Open failed"},
        {commerr::LineLost, "Line lost"},
        {commerr::Rs485Refused, "RS-485 mode refused"},
    };
    for (const auto& entry : kTexts) {
        if (entry.number == number) {
            return QString::fromLatin1(entry.text);
        }
    }
    return QStringLiteral("Serial port error %1").arg(number);
}

SettingsFields settingsFields(const QString& text) {
    SettingsFields f;
    const qsizetype comma = text.indexOf(QLatin1Char(','));
    if (comma < 0) {
        return f;
    }
    f.hasComma = true;
    f.baud = text.left(comma);
    f.parity = text.mid(comma + 1, 1);
    f.dataBits = text.mid(comma + 3, 1);
    f.stopBits = text.mid(comma + 5);
    f.separated =
        text.mid(comma + 2, 1) == QLatin1String(",") && text.mid(comma + 4, 1) == QLatin1String(",");
    return f;
}

LineSettings parseSettings(const QString& text) {
    const SettingsFields f = settingsFields(text);
    if (!f.hasComma || !f.separated) {
        badSettings(text, QStringLiteral("four fields baud,parity,data,stop are needed, parity and data bits "
                                         "of one character each"));
    }
    LineSettings s;

    if (f.baud.isEmpty()) {
        badSettings(text, QStringLiteral("baud rate missing"));
    }
    const NumberScan baud = Scan_Number(f.baud, 0, false);
    if (!baud.found || !baud.plainInteger || baud.end != f.baud.size() || !(baud.value > 0)) {
        badSettings(text, QStringLiteral("baud rate must be a positive whole number"));
    }
    if (baud.value > INT_MAX) {
        badSettings(text, QStringLiteral("baud rate too large"));
    }
    s.baud = static_cast<int>(baud.value);

    static const QString kParities = QStringLiteral("EONMS");
    if (f.parity.size() != 1 || !kParities.contains(f.parity[0].toUpper())) {
        badSettings(text, QStringLiteral("parity must be one of e, o, n, m, s"));
    }
    s.parity = f.parity[0].toUpper().toLatin1();

    if (f.dataBits.size() != 1 || f.dataBits[0] < QLatin1Char('5') || f.dataBits[0] > QLatin1Char('8')) {
        badSettings(text, QStringLiteral("data bits must be 5, 6, 7 or 8"));
    }
    s.dataBits = f.dataBits[0].unicode() - '0';

    if (f.stopBits == QLatin1String("1")) {
        s.stopBits = 1;
    } else if (f.stopBits == QLatin1String("1.5")) {
        s.stopBits = 1.5;
    } else if (f.stopBits == QLatin1String("2")) {
        s.stopBits = 2;
    } else {
        badSettings(text, QStringLiteral("stop bits must be 1, 1.5 or 2"));
    }
    return s;
}

QString deviceForPort(int portNumber) {
    const QString mapped = qEnvironmentVariable(QStringLiteral("VARNOK_COM%1").arg(portNumber).toLatin1());
    if (!mapped.isEmpty()) {
        return mapped;
    }
#ifdef Q_OS_WIN
    return QStringLiteral("COM%1").arg(portNumber);
#else
    return QStringLiteral("/dev/ttyS%1").arg(portNumber - 1);
#endif
}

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

std::unique_ptr<LineBackend> makeSerialBackend() {
    return std::make_unique<SerialLine>();
}

// ---------------------------------------------------------------------------------------------------------

MSComm::MSComm(QObject* parent) : QObject(parent) {
    setBackend(nullptr);
}

MSComm::~MSComm() {
    if (backend_) {
        backend_->close();
    }
}

short MSComm::CommPort() const {
    return commPort_;
}

void MSComm::setCommPort(short port) {
    if (port < 1 || port > 4) {
        throwCommError(commerr::InvalidPortNumber, QString::number(port));
    }
    if (PortOpen()) {
        throwCommError(commerr::PortOpen);
    }
    commPort_ = port;
}

QString MSComm::Settings() const {
    return settings_;
}

void MSComm::setSettings(const QString& text) {
    const LineSettings parsed = parseSettings(text);
    if (backend_->isOpen()) {
        backend_->applySettings(parsed); // a refusal leaves the previous settings in force
    }
    settings_ = text;
    lineSettings_ = parsed;
}

bool MSComm::PortOpen() const {
    return backend_->isOpen();
}

void MSComm::setPortOpen(bool open) {
    if (!open) {
        backend_->close();
        return;
    }
    if (backend_->isOpen()) {
        throwCommError(commerr::PortAlreadyOpen);
    }
    backend_->open(deviceForPort(commPort_), lineSettings_);
}

void MSComm::setOutput(const QString& text) {
    if (!backend_->isOpen()) {
        throwCommError(commerr::PortNotOpen);
    }
    // One byte per character; the buffer is kept between calls, so a frame costs no allocation.
    const qsizetype n = text.size();
    output_.resize(n);
    char* out = output_.data();
    const QChar* in = text.constData();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = in[i].unicode();
        out[i] = c <= 0xFF ? static_cast<char>(c) : '?';
    }
    backend_->write(output_);
}

QString MSComm::Input() {
    return QString::fromLatin1(backend_->readAll());
}

void MSComm::awaitInput(int count) {
    backend_->awaitBytes(count);
}

short MSComm::CommEvent() const {
    return commEvent_;
}

void MSComm::setBackend(std::unique_ptr<LineBackend> backend) {
    if (backend_) {
        backend_->close();
        backend_->disconnect(this);
    }
    backend_ = backend ? std::move(backend) : makeSerialBackend();
    connect(backend_.get(), &LineBackend::readyRead, this, &MSComm::onReadyRead);
    connect(backend_.get(), &LineBackend::lineError, this, &MSComm::onLineError);
}

LineBackend* MSComm::backend() const {
    return backend_.get();
}

void MSComm::onReadyRead() {
    commEvent_ = commevent::Receive;
    emit OnComm();
}

void MSComm::onLineError() {
    commEvent_ = commevent::LineFailed;
    emit OnComm();
}

} // namespace varnok
