/*
 * Finds the serial ports the system reports and the links in the stable-name folder, then prints
 * them with where COM1 to COM4 lead, in the text, csv or json format the options ask for.
 * stableNames resolves each link to its device. listPorts matches a port to a link by comparing
 * canonical paths on both sides. The COM lines use the client's own port-name mapping, and their
 * source column names the VARNOK_COM<n> variable when it is set. All output is built into one
 * string and written in a single call.
 */
#include "cli/ports.h"

#include "cli/output.h"
#include "cli/terminal.h"

#include <varnok/client.h>

#include <QDir>
#include <QFileInfo>
#include <QSerialPortInfo>

namespace varnok::cli {

namespace {

// The COM names listed run from COM1 up to this number, the range portDevice documents.
constexpr int kComPorts = 4;

QString comVariable(int n) {
    return QStringLiteral("VARNOK_COM%1").arg(n);
}

QString comDevice(int n) {
    return Client::deviceForPortName(QStringLiteral("COM%1").arg(n));
}

// Where the mapping of COM<n> comes from: its variable, or the default.
QString comSource(int n) {
    // qEnvironmentVariableIsEmpty is true both for an unset variable and for one set to empty
    // text, so both show as "default".
    return qEnvironmentVariableIsEmpty(comVariable(n).toLatin1().constData()) ? QStringLiteral("default")
                                                                              : comVariable(n);
}

// The text format shows "-" for a field the port info leaves empty, so no field of the line
// disappears.
QString orDash(const QString& text) {
    return text.isEmpty() ? QStringLiteral("-") : text;
}

} // namespace

QList<StableName> stableNames(const QString& folder) {
    QList<StableName> out;
    // Device nodes are not regular files, so a link leading to one is listed through QDir::System.
    // QDir::Name gives the sorted order the header promises.
    const QFileInfoList links =
        QDir(folder).entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& link : links) {
        const QString device = link.canonicalFilePath();
        // A broken link has an empty canonical path and is skipped, as is any entry that is not a
        // link.
        if (link.isSymLink() && !device.isEmpty()) {
            out.append({link.absoluteFilePath(), device});
        }
    }
    return out;
}

QString portDevice(const QString& port) {
    return Client::deviceForPortName(port);
}

int listPorts(const Invocation& options) {
    const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    const QList<StableName> stable = stableNames();
    // A port's stable name, if it has one.
    const auto stableOf = [&stable](const QSerialPortInfo& p) {
        // Resolving the port's location the same way lets it match a link's canonical target even
        // when the location itself passes through links.
        const QString device = QFileInfo(p.systemLocation()).canonicalFilePath();
        for (const StableName& s : stable) {
            if (s.device == device) {
                return s.link;
            }
        }
        return QString();
    };
    QString out;
    switch (options.format) {
    case Format::Text:
        for (const QSerialPortInfo& p : ports) {
            // With --quiet each port is one bare line, its stable name preferred, so the line can
            // be given back as PORT.
            out += options.quiet ? (stableOf(p).isEmpty() ? p.systemLocation() : stableOf(p)) + u'\n'
                                 : QStringLiteral("%1  stable name: %2  description: %3  maker: %4  serial "
                                                  "number: %5\n")
                                       .arg(p.systemLocation(), orDash(stableOf(p)), orDash(p.description()),
                                            orDash(p.manufacturer()), orDash(p.serialNumber()));
        }
        // Quiet text stops at the ports: no "none found" notice, no link list and no COM lines.
        if (options.quiet) {
            break;
        }
        if (ports.isEmpty()) {
            out += QStringLiteral("no serial ports found\n");
        }
        if (!stable.isEmpty()) {
            out += QStringLiteral("stable names (they stay when an adapter comes back as another device; "
                                  "use them as PORT):\n");
            for (const StableName& s : stable) {
                out += QStringLiteral("  %1 -> %2\n").arg(s.link, s.device);
            }
        }
        for (int n = 1; n <= kComPorts; ++n) {
            const QString device = comDevice(n);
            // With VARNOK_COM1 unset this reads "COM1 = /dev/ttyS0 (default)", with ", does not
            // exist" added when that path is absent.
            out += QStringLiteral("COM%1 = %2 (%3%4)\n")
                       .arg(n)
                       .arg(device, comSource(n),
                            QFileInfo::exists(device) ? QString() : QStringLiteral(", does not exist"));
        }
        break;
    case Format::Csv:
        if (!options.quiet) {
            // The header is the only csv line --quiet drops. Every row has six fields, and a kind
            // that lacks a column leaves it empty.
            out += QStringLiteral("kind,name,device,description,manufacturer,serial_number\n");
        }
        for (const QSerialPortInfo& p : ports) {
            out += QStringLiteral("port,%1,%2,%3,%4,%5\n")
                       .arg(csvField(p.portName()), csvField(p.systemLocation()), csvField(p.description()),
                            csvField(p.manufacturer()), csvField(p.serialNumber()));
        }
        for (const StableName& s : stable) {
            out += QStringLiteral("stable,%1,%2,,,\n").arg(csvField(s.link), csvField(s.device));
        }
        for (int n = 1; n <= kComPorts; ++n) {
            // comSource gives only "default" or a variable name, neither of which needs quoting,
            // so it skips csvField.
            out += QStringLiteral("com,COM%1,%2,%3,,\n").arg(n).arg(csvField(comDevice(n)), comSource(n));
        }
        break;
    case Format::Json: {
        QStringList items;
        for (const QSerialPortInfo& p : ports) {
            items += QStringLiteral("{\"name\":%1,\"device\":%2,\"stable_name\":%3,\"description\":%4,"
                                    "\"manufacturer\":%5,\"serial_number\":%6}")
                         .arg(jsonString(p.portName()), jsonString(p.systemLocation()),
                              jsonString(stableOf(p)), jsonString(p.description()),
                              jsonString(p.manufacturer()), jsonString(p.serialNumber()));
        }
        QStringList stableItems;
        for (const StableName& s : stable) {
            stableItems +=
                QStringLiteral("{\"name\":%1,\"device\":%2}").arg(jsonString(s.link), jsonString(s.device));
        }
        QStringList com;
        for (int n = 1; n <= kComPorts; ++n) {
            com +=
                QStringLiteral("{\"name\":\"COM%1\",\"device\":%2,\"from\":%3,\"exists\":%4}")
                    .arg(n)
                    .arg(jsonString(comDevice(n)), jsonString(comSource(n)))
                    .arg(QFileInfo::exists(comDevice(n)) ? QStringLiteral("true") : QStringLiteral("false"));
        }
        // The whole json answer is one object on one line, holding an array each for ports, links
        // and COM names.
        out += QStringLiteral("{\"ports\":[%1],\"stable\":[%2],\"com\":[%3]}\n")
                   .arg(items.join(u','), stableItems.join(u','), com.join(u','));
        break;
    }
    }
    writeOut(out);
    // Listing never fails: the exit code is 0 even when no port is found.
    return 0;
}

} // namespace varnok::cli
