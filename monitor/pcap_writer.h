#pragma once
// A packet capture of the frames a listener hears, in the classic libpcap format that Wireshark and tshark
// read: link type 147 (USER0, for protocols of the user's own), one packet per frame, timestamped at the
// frame's first character, in microseconds. Each packet is written out as it comes, so the file can be
// read while it grows.

#include <QFile>
#include <QString>
#include <QtGlobal>

namespace varnok::monitor {

class PcapWriter {
public:
    static constexpr quint32 kLinkTypeUser0 = 147;

    // Creates (or empties) the file and writes the file header. False with `error` when it cannot.
    bool open(const QString& path, QString* error);
    bool isOpen() const { return file_.isOpen(); }
    // One packet: `bytes` at `wallUs` (microseconds since the epoch, UTC). False when the file refused it;
    // error() then says why, and the writer writes nothing more.
    bool write(QByteArrayView bytes, qint64 wallUs);
    QString error() const { return error_; }
    void close();

private:
    QFile file_;
    QString error_;
};

} // namespace varnok::monitor
