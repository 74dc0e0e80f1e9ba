// The line on QSerialPort, for systems without the Unix line: QSerialPort opens the device, sets its format,
// reads into its buffer and writes from its own, from the event loop.

#include "core/varnok_error.h"
#include "serial/serial_device.h"

#include <QSerialPort>
#include <utility>

namespace varnok {

namespace {

class QtSerialLine final : public LineBackend {
public:
    QtSerialLine() {
        connect(&port_, &QSerialPort::readyRead, this, &LineBackend::readyRead);
        connect(&port_, &QSerialPort::errorOccurred, this, &QtSerialLine::onPortError);
    }

    ~QtSerialLine() override { close(); }

    void open(const QString& device, const LineSettings& settings) override {
        close();
        // Open with the plain 8N1 format, then apply the settings one by one, each checked: QSerialPort
        // passes over a format the device refuses while opening.
        port_.setPortName(device);
        port_.setBaudRate(QSerialPort::Baud9600);
        port_.setDataBits(QSerialPort::Data8);
        port_.setParity(QSerialPort::NoParity);
        port_.setStopBits(QSerialPort::OneStop);
        port_.setFlowControl(QSerialPort::NoFlowControl);
        if (!port_.open(QIODevice::ReadWrite)) {
            const QSerialPort::SerialPortError error = port_.error();
            const QString reason = port_.errorString();
            port_.clearError();
            const int number = openErrorNumber(error, 0);
            // QSerialPort words a lock that another program holds as a permission error: a device in use
            // is told by its own text alone.
            throwCommError(number, number == commerr::DeviceInUse
                                       ? device
                                       : QStringLiteral("%1 (%2)").arg(device, reason));
        }
        if (settings.rs485.enabled) {
            port_.close();
            throwCommError(commerr::Rs485Refused, QStringLiteral("%1 (not on this system)").arg(device));
        }
        try {
            applyLine(settings);
        } catch (...) {
            port_.close();
            throw;
        }
        current_ = settings;
        device_ = device;
    }

    void close() override {
        failing_ = false;
        if (port_.isOpen()) {
            port_.close();
        }
        port_.clearError();
    }

    bool isOpen() const override { return port_.isOpen(); }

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
    }

    // QSerialPort keeps what the device cannot take yet and writes it from the event loop.
    void write(const QByteArray& bytes) override {
        if (!port_.isOpen()) {
            throwCommError(commerr::PortNotOpen);
        }
        if (port_.write(bytes) != bytes.size()) {
            throwCommError(commerr::WriteFailed, QStringLiteral("%1 (%2)").arg(device_, port_.errorString()));
        }
    }

    QByteArray readAll() override { return port_.isOpen() ? port_.readAll() : QByteArray(); }

    void discardInput() override {
        if (port_.isOpen()) {
            port_.clear(QSerialPort::Input);
        }
    }

private:
    void applyLine(const LineSettings& s) {
        if (!port_.setBaudRate(s.baud)) {
            refused(QStringLiteral("baud rate %1").arg(s.baud));
        }
        port_.clearError();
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
        if (!port_.isOpen() || failing_ ||
            (error != QSerialPort::ResourceError && error != QSerialPort::WriteError &&
             error != QSerialPort::ReadError)) {
            return;
        }
        failing_ = true;
        QMetaObject::invokeMethod(this, &QtSerialLine::endFailedLine, Qt::QueuedConnection);
    }

    void endFailedLine() {
        if (!failing_) {
            return; // closed (and maybe reopened) meanwhile
        }
        close();
        emit lineError();
    }

    QSerialPort port_;
    LineSettings current_;
    QString device_;
    bool failing_ = false;
};

} // namespace

std::unique_ptr<LineBackend> makeQtSerialLine() {
    return std::make_unique<QtSerialLine>();
}

} // namespace varnok
