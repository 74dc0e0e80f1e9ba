/*
 * Writes a libpcap capture. open() empties the file and writes the 24-byte global header; each
 * write() then appends a 16-byte record header and the frame, flushing every time. A failed write
 * closes the file, so isOpen() turns false and later writes return false at once, while error()
 * keeps the reason until the next successful open.
 */
#include "monitor/pcap_writer.h"

#include <cstring>

namespace varnok::monitor {

namespace {

// The file header and each packet header are written in this machine's byte order, which the magic number
// tells a reader.
constexpr quint32 kMagicMicroseconds = 0xA1B2C3D4;
constexpr quint32 kSnapLength = 65535;

// Copies the value's bytes in host order and moves the cursor past them.
template <typename T> void put(char*& out, T value) {
    std::memcpy(out, &value, sizeof value);
    out += sizeof value;
}

} // namespace

bool PcapWriter::open(const QString& path, QString* error) {
    close();
    file_.setFileName(path);
    if (!file_.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file_.errorString());
        return false;
    }
    char header[24];
    char* p = header;
    put<quint32>(p, kMagicMicroseconds);
    put<quint16>(p, 2); // version 2.4
    put<quint16>(p, 4);
    put<qint32>(p, 0);  // times are UTC
    put<quint32>(p, 0); // accuracy of the times: by convention 0
    put<quint32>(p, kSnapLength);
    put<quint32>(p, kLinkTypeUser0);
    if (file_.write(header, sizeof header) != qint64(sizeof header) || !file_.flush()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file_.errorString());
        file_.close();
        return false;
    }
    error_.clear();
    return true;
}

bool PcapWriter::write(QByteArrayView bytes, qint64 wallUs) {
    if (!file_.isOpen()) {
        return false;
    }
    // A longer frame is cut to 65535 captured bytes, while the record still gives its full size as
    // the original length.
    const auto length = static_cast<quint32>(std::min<qsizetype>(bytes.size(), kSnapLength));
    char header[16];
    char* p = header;
    // Seconds, then the microsecond remainder: 1700000000250123 gives 1700000000 and 250123.
    put<quint32>(p, static_cast<quint32>(wallUs / 1000000));
    put<quint32>(p, static_cast<quint32>(wallUs % 1000000));
    put<quint32>(p, length);
    put<quint32>(p, static_cast<quint32>(bytes.size()));
    if (file_.write(header, sizeof header) != qint64(sizeof header) ||
        file_.write(bytes.data(), length) != qint64(length) || !file_.flush()) {
        error_ = QStringLiteral("cannot write %1: %2").arg(file_.fileName(), file_.errorString());
        file_.close();
        return false;
    }
    return true;
}

void PcapWriter::close() {
    if (file_.isOpen()) {
        file_.close();
    }
}

} // namespace varnok::monitor
