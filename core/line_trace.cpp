/*
 * Renders raw line traffic as one printable trace line for the "varnok.line" category. Both
 * overloads share one template, so bytes and text are escaped identically.
 */
#include "core/line_trace.h"

#include "core/idec_frames.h"

Q_LOGGING_CATEGORY(lcLine, "varnok.line", QtWarningMsg)

namespace varnok {

namespace {

template <typename Text> QString readable(const Text& text) {
    QString out;
    out.reserve(text.size() + 16);
    for (const auto c : text) {
        // The cast through unsigned char keeps bytes above 0x7F as 0x80 to 0xFF instead of
        // sign-extending them into huge values.
        const char16_t u = static_cast<char16_t>(static_cast<unsigned char>(c));
        switch (u) {
        case frames::ENQ:
            out += QLatin1String("<ENQ>");
            break;
        case frames::ACK:
            out += QLatin1String("<ACK>");
            break;
        case frames::CR:
            out += QLatin1String("<CR>");
            break;
        case 0x0A:
            out += QLatin1String("<LF>");
            break;
        default:
            if (u < 0x20 || u >= 0x7F) {
                // Byte 0x1B gives "<1B>". The upper-casing also covers the hexadecimal digits a to
                // f.
                out += QStringLiteral("<%1>").arg(u, 2, 16, QLatin1Char('0')).toUpper();
            } else {
                out += QChar(u);
            }
        }
    }
    return out;
}

} // namespace

QString readableBytes(QByteArrayView bytes) {
    return readable(bytes);
}

QString readableBytes(QStringView text) {
    // Text goes through Latin-1 so that each character is judged as one byte on the byte path.
    QByteArray latin1 = text.toLatin1();
    return readable(QByteArrayView(latin1));
}

} // namespace varnok
