#pragma once
// The line trace: every frame sent and every chunk received, under the logging category "varnok.line", off
// by default (QT_LOGGING_RULES="varnok.line.debug=true" switches it on).

#include <QByteArrayView>
#include <QLoggingCategory>
#include <QString>

Q_DECLARE_LOGGING_CATEGORY(lcLine)

namespace varnok {

// Bytes as readable text: printable ASCII as it is, ENQ, ACK, CR and LF by name (<ENQ>), any other byte as
// two hexadecimal digits in angle brackets (<1B>).
QString readableBytes(QByteArrayView bytes);
QString readableBytes(QStringView text);

} // namespace varnok
