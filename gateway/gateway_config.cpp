/*
 * Turns the gateway's JSON configuration into a GatewayConfig and reports every problem found,
 * each as a "path: message" line such as "lines[0].devices[1].polls[0].count: ...", instead of
 * stopping at the first. parseConfig parses the bytes, then a Reader walks the mqtt, http, lines,
 * homeassistant and modbus sections in that order, filling the config structs and keeping their
 * defaults wherever a member is missing or wrong. Checks that span entries run once those entries
 * are read: duplicate lines, ports, devices and tags, Home Assistant object ids, and Modbus units
 * that must name lines already read. Any error leaves an empty GatewayConfig. loadConfig adds the
 * file reading, a size limit, and the password and CA files, which are resolved against the
 * configuration file's folder.
 */
#include "gateway/gateway_config.h"

#include "gateway/discovery.h"
#include "gateway/operands.h"

#include "core/data_types.h"

#include <varnok/client.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace varnok::gateway {

namespace {

// Only the first 100 messages are kept, so a file full of mistakes still gives a bounded report;
// Reader::errorCount goes on counting past this cap.
constexpr int kMaxErrors = 100;
// Reader::array refuses a longer array as a whole, with one error and none of its entries read.
constexpr int kMaxEntries = 1000; // per array: lines, devices, polls, writable operands
// The same limit is spelled out in kLevelRule's text, so the two must change together.
constexpr int kMaxLevelLength = 64;
constexpr int kMaxBaseTopicLength = 200;
// 1 << 20 is 1048576 bytes, the "1 MiB" named in loadConfig's message.
constexpr qint64 kMaxFileSize = 1 << 20;

// Wraps the echoed form of a name or topic in double quotes for error messages, for example the
// line name pump becomes "pump".
QString quoted(const QString& text) {
    return QLatin1Char('"') + echoed(text) + QLatin1Char('"');
}

// One topic level: not empty, no separators or wildcards, no control characters, not a "$" topic.
bool validLevel(QStringView level) {
    // The length is counted in UTF-16 code units, as QStringView::size counts.
    if (level.isEmpty() || level.size() > kMaxLevelLength || level.startsWith(u'$')) {
        return false;
    }
    for (const QChar c : level) {
        // A "/" would split the level into two. "+" and "#" are MQTT wildcards. Characters below
        // 0x20 and 0x7f are the control characters.
        if (c == u'/' || c == u'+' || c == u'#' || c.unicode() < 0x20 || c.unicode() == 0x7f) {
            return false;
        }
    }
    return true;
}

bool validBaseTopic(const QString& topic) {
    // The whole topic is limited to 200 characters, on top of each level's 64.
    if (topic.size() > kMaxBaseTopicLength) {
        return false;
    }
    // Splitting on "/" keeps empty parts, so "", "a//b", "/a" and "a/" each contain an empty level
    // and are refused. For example "plant/gateway" passes with two levels.
    for (const QStringView level : QStringView(topic).split(u'/')) {
        if (!validLevel(level)) {
            return false;
        }
    }
    return true;
}

// The message given by Reader::level; it restates the checks in validLevel, with 64 being
// kMaxLevelLength.
const QString kLevelRule = QStringLiteral(
    "must be 1 to 64 characters without \"/\", \"+\", \"#\" or control characters, not starting with \"$\"");

// The serial settings text is checked by handing it to a throwaway Client, so the configuration
// accepts exactly what Client::setSettings accepts.
bool validSettings(const QString& text) {
    Client probe;
    return probe.setSettings(text);
}

// Walks the JSON tree and keeps every error with its path.
class Reader {
public:
    // At most kMaxErrors messages, in the order they were found; parseConfig hands this list out
    // as the result's errors.
    QStringList errors;
    // tags compares this count before and after reading one tag to learn whether that tag had any
    // error, even after the message list is full.
    int errorCount = 0; // every error, also those past kMaxErrors

    void error(const QString& path, const QString& message) {
        ++errorCount;
        if (errors.size() < kMaxErrors) {
            errors << path + QStringLiteral(": ") + message;
        }
    }

    // Reports keys of `object` that are not in `known`.
    void onlyKeys(const QJsonObject& object, const QString& path, std::initializer_list<const char*> known) {
        // Each unknown key is reported on its own, with its full path, so a misspelt key is named
        // instead of being silently ignored.
        for (auto it = object.begin(); it != object.end(); ++it) {
            bool found = false;
            for (const char* key : known) {
                found = found || it.key() == QLatin1String(key);
            }
            if (!found) {
                error(join(path, it.key()), QStringLiteral("unknown key"));
            }
        }
    }

    // "path.key", or path["key"] for a key that is not a plain word (empty, or with dots, blanks, ...); an
    // over-long key is cut as messages cut what they echo.
    static QString join(const QString& path, const QString& key) {
        // A plain word is a letter or "_" followed by letters, digits or "_". For example
        // join("lines[0]", "name") gives "lines[0].name" and join("", "mqtt") gives "mqtt".
        static const QRegularExpression word(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*$"));
        if (!word.match(key).hasMatch()) {
            // Any other key is written as a one-element JSON array, so quotes and backslashes in
            // it are escaped. For example the key "a.b" under "mqtt" gives mqtt["a.b"].
            const QByteArray quoted = QJsonDocument(QJsonArray{echoed(key)}).toJson(QJsonDocument::Compact);
            return path + QString::fromUtf8(quoted);
        }
        return path.isEmpty() ? echoed(key) : path + QLatin1Char('.') + echoed(key);
    }
    static QString index(const QString& path, qsizetype i) {
        // For example index("lines", 2) gives "lines[2]".
        return QStringLiteral("%1[%2]").arg(path).arg(i);
    }

    // A member that is there, with its path; nothing when it is missing (an error when it is required).
    struct Member {
        // The member's value as found, which may be JSON null: null counts as present, so it
        // reaches the type checks and gets their "must be ..." message.
        QJsonValue value;
        // The member's full path, used as the prefix of its error messages.
        QString where;
    };
    std::optional<Member> member(const QJsonObject& parent, const QString& path, const char* key,
                                 bool required) {
        Member m{parent.value(QLatin1String(key)), join(path, QLatin1String(key))};
        // Only a missing key is Undefined; a key that is present, even with the value null, goes
        // on.
        if (m.value.isUndefined()) {
            if (required) {
                error(m.where, QStringLiteral("required"));
            }
            return std::nullopt;
        }
        return m;
    }

    // The readers below return false when the member is missing or wrong (with an error when it is wrong or
    // required), and leave `out` as it was then.
    bool object(const QJsonObject& parent, const QString& path, const char* key, bool required,
                QJsonObject& out) {
        const std::optional<Member> m = member(parent, path, key, required);
        if (!m) {
            return false;
        }
        if (!m->value.isObject()) {
            error(m->where, QStringLiteral("must be an object"));
            return false;
        }
        // Only a member of the right type is copied out, so a wrong value leaves the default that
        // was set in `out` before the call.
        out = m->value.toObject();
        return true;
    }

    bool array(const QJsonObject& parent, const QString& path, const char* key, bool required,
               QJsonArray& out) {
        const std::optional<Member> m = member(parent, path, key, required);
        if (!m) {
            return false;
        }
        if (!m->value.isArray()) {
            error(m->where, QStringLiteral("must be an array"));
            return false;
        }
        // The size is checked before the array is copied out, so an oversized array yields no
        // entries at all.
        if (m->value.toArray().size() > kMaxEntries) {
            error(m->where, QStringLiteral("must have at most %1 entries").arg(kMaxEntries));
            return false;
        }
        out = m->value.toArray();
        return true;
    }

    bool string(const QJsonObject& parent, const QString& path, const char* key, bool required,
                QString& out) {
        const std::optional<Member> m = member(parent, path, key, required);
        if (!m) {
            return false;
        }
        // An empty text is refused just like a value of the wrong type, so an optional text member
        // is either missing or has content.
        if (!m->value.isString() || m->value.toString().isEmpty()) {
            error(m->where, QStringLiteral("must be a text that is not empty"));
            return false;
        }
        out = m->value.toString();
        return true;
    }

    // A whole number within min..max.
    bool integer(const QJsonObject& parent, const QString& path, const char* key, bool required, int min,
                 int max, int& out) {
        const std::optional<Member> m = member(parent, path, key, required);
        if (!m) {
            return false;
        }
        // JSON numbers are doubles, so a whole number is one whose floor equals itself. For
        // example 2.5 is refused as not whole, and "8" as a text is refused as not a number.
        if (!m->value.isDouble()) {
            error(m->where, QStringLiteral("must be a number from %1 to %2").arg(min).arg(max));
            return false;
        }
        const double number = m->value.toDouble();
        if (number != std::floor(number)) {
            error(m->where, QStringLiteral("must be a whole number from %1 to %2").arg(min).arg(max));
            return false;
        }
        // Because of this range check, the cast to int further down only ever sees values that fit
        // in an int.
        if (number < min || number > max) {
            // A whole number as it was written, unless it is too large to be shown digit by digit.
            const QString given = std::fabs(number) < 1e15 ? QString::number(static_cast<qint64>(number))
                                                           : QString::number(number);
            // For example a port of 70000 is reported as "70000" rather than in a floating form,
            // while 1e20 is shown by QString::number as a double.
            error(m->where, outOfRange(given, min, max));
            return false;
        }
        out = static_cast<int>(number);
        return true;
    }

    // true or false.
    bool boolean(const QJsonObject& parent, const QString& path, const char* key, bool& out) {
        // Every boolean member is optional, so nothing reports it as missing; a missing one keeps
        // `out` unchanged.
        const std::optional<Member> m = member(parent, path, key, false);
        if (!m) {
            return false;
        }
        if (!m->value.isBool()) {
            error(m->where, QStringLiteral("must be true or false"));
            return false;
        }
        out = m->value.toBool();
        return true;
    }

    // A name used as a topic level.
    void level(const QJsonObject& parent, const QString& path, const char* key, QString& out) {
        QString name;
        // The name is optional. A valid one replaces `out`, and an invalid one is reported with
        // kLevelRule and leaves `out` as it was.
        if (string(parent, path, key, false, name)) {
            if (validLevel(name)) {
                out = name;
            } else {
                error(join(path, QLatin1String(key)), kLevelRule);
            }
        }
    }

    void mqtt(const QJsonObject& o, MqttConfig& m);
    void http(const QJsonObject& o, HttpConfig& h);
    void line(const QJsonObject& o, const QString& path, LineConfig& l);
    void rs485(const QJsonObject& o, const QString& path, LineConfig& l);
    void device(const QJsonObject& o, const QString& path, DeviceConfig& d, bool listenOnly);
    void mode(const QJsonObject& o, const QString& path, LineConfig& l);
    void poll(const QJsonObject& o, const QString& path, PollConfig& p, bool& valid);
    void tags(const QJsonObject& o, const QString& path, DeviceConfig& d);
    void tag(const QJsonObject& o, const QString& path, TagConfig& t);
    void homeassistant(const QJsonObject& o, HomeAssistantConfig& h);

    // A finite number.
    bool real(const QJsonObject& parent, const QString& path, const char* key, double& out) {
        const std::optional<Member> m = member(parent, path, key, false);
        if (!m) {
            return false;
        }
        // NaN and infinities are refused as well as values of other types.
        if (!m->value.isDouble() || !std::isfinite(m->value.toDouble())) {
            error(m->where, QStringLiteral("must be a number"));
            return false;
        }
        out = m->value.toDouble();
        return true;
    }
    void modbusSection(const QJsonObject& o, const GatewayConfig& config, ModbusConfig& m);
    void modbusUnit(const QJsonObject& o, const QString& path, const GatewayConfig& config,
                    ModbusUnitConfig& u);
};

// Reads the mqtt object into `m`. Members that are missing keep MqttConfig's defaults, and each
// member is checked on its own, so one bad value does not hide the errors of the others.
void Reader::mqtt(const QJsonObject& o, MqttConfig& m) {
    const QString path = QStringLiteral("mqtt");
    onlyKeys(o, path,
             {"host", "port", "client_id", "base_topic", "qos", "keepalive_s", "username", "password_file",
              "tls", "session_expiry_s"});
    string(o, path, "host", false, m.host);
    integer(o, path, "port", false, 1, 65535, m.port);
    // client_id is read as an optional level, and the line below adds the "required" error when
    // the key is absent. A client_id of the wrong type or form gets its own message instead, so
    // the key never gets two errors.
    level(o, path, "client_id", m.clientId);
    if (!o.contains(QLatin1String("client_id"))) {
        error(QStringLiteral("mqtt.client_id"), QStringLiteral("required"));
    }
    QString base;
    if (string(o, path, "base_topic", false, base)) {
        if (validBaseTopic(base)) {
            m.baseTopic = base;
        } else {
            error(QStringLiteral("mqtt.base_topic"),
                  QStringLiteral("must be levels separated by \"/\", each 1 to 64 characters without \"+\", "
                                 "\"#\" or control characters, not starting with \"$\""));
        }
    }
    // QoS is limited to MQTT's levels 0, 1 and 2.
    integer(o, path, "qos", false, 0, 2, m.qos);
    integer(o, path, "keepalive_s", false, 5, 65535, m.keepaliveS);
    integer(o, path, "session_expiry_s", false, 0, 2147483647, m.sessionExpiryS);
    // username has to be read before password_file, because the check on the next line looks at
    // m.username to decide whether a password without a user name is an error.
    string(o, path, "username", false, m.username);
    if (string(o, path, "password_file", false, m.passwordFile) && m.username.isEmpty()) {
        error(QStringLiteral("mqtt.password_file"), QStringLiteral("needs mqtt.username"));
    }
    QJsonObject tls;
    // The presence of a tls object is what turns TLS on; inside it, ca_file is the only key
    // allowed and it is required.
    if (object(o, path, "tls", false, tls)) {
        m.tls = true;
        const QString tlsPath = QStringLiteral("mqtt.tls");
        onlyKeys(tls, tlsPath, {"ca_file"});
        string(tls, tlsPath, "ca_file", true, m.caFile);
    }
}

// "ADDRESS:PORT": an IP address (IPv6 in brackets), never a name, so that nothing waits for a lookup.
void Reader::http(const QJsonObject& o, HttpConfig& h) {
    const QString path = QStringLiteral("http");
    onlyKeys(o, path, {"listen", "max_connections", "idle_timeout_ms"});
    QString listen;
    if (string(o, path, "listen", true, listen)) {
        // The last colon separates the port, so the colons inside an IPv6 address stay in the
        // host. For example "[::1]:8080" gives the host "[::1]" and the port "8080". A colon at
        // position 0 or no colon at all leaves the host empty, and an empty host is refused below.
        const qsizetype colon = listen.lastIndexOf(QLatin1Char(':'));
        QString host = colon > 0 ? listen.left(colon) : QString();
        const bool bracketed = host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'));
        if (bracketed) {
            host = host.mid(1, host.size() - 2);
        }
        bool portOk = false;
        const int port = colon > 0 ? listen.mid(colon + 1).toInt(&portOk) : 0;
        // QHostAddress is built from the host text with no name lookup, so a host name is null
        // here and is refused.
        const QHostAddress address(host);
        const bool v6 = address.protocol() == QAbstractSocket::IPv6Protocol;
        // IPv6 must be bracketed and IPv4 must not. The port text must be exactly the digits of
        // the number it parses to, so "+80", "080" and " 80" are refused.
        if (address.isNull() || v6 != bracketed || !portOk || port < 1 || port > 65535 ||
            listen.mid(colon + 1) != QString::number(port)) {
            error(QStringLiteral("http.listen"),
                  QStringLiteral(
                      "must be \"ADDRESS:PORT\" with an IP address and a port from 1 to 65535, such as "
                      "\"127.0.0.1:8080\" or \"[::1]:8080\""));
        } else {
            // HTTP is turned on only by a listen value that was accepted; otherwise `h` keeps its
            // default setting. address is the form QHostAddress prints, without brackets.
            h.enabled = true;
            h.address = address.toString();
            h.port = port;
        }
    }
    integer(o, path, "max_connections", false, 1, 1000, h.maxConnections);
    integer(o, path, "idle_timeout_ms", false, 100, 600000, h.idleTimeoutMs);
}

// Reads one poll group into `p` and sets `valid` only when the type, first operand, count and
// interval are all accepted and the whole range fits the type. On any other outcome the caller
// drops the group, whose errors are already recorded.
void Reader::poll(const QJsonObject& o, const QString& path, PollConfig& p, bool& valid) {
    onlyKeys(o, path, {"type", "first", "count", "interval_ms"});
    const core::DataType* type = nullptr;
    if (string(o, path, "type", true, p.type)) {
        type = core::dataTypeOf(p.type);
        if (type == nullptr) {
            // The message for an unknown type is the one that checkRead gives for that type text,
            // so it reads the same as the refusals the gateway gives elsewhere.
            error(join(path, QStringLiteral("type")), core::checkRead(0, p.type, 0, 1).message);
        }
    }
    // The ranges are the data-type table's; an unknown type is told above, and its first operand checked
    // against the largest range.
    int last = 0;
    // The largest last operand over all data types in the table.
    for (const core::DataType& t : core::dataTypes()) {
        last = std::max(last, t.lastOperand);
    }
    // With a known type, the first operand is limited to that type's own range; with an unknown
    // type it is still checked against the widest range, so the file gets a message for it too.
    const bool firstOk = integer(o, path, "first", true, 0, type ? type->lastOperand : last, p.first);
    const bool countOk = integer(o, path, "count", true, 1, core::kMaxCount, p.count);
    const bool intervalOk = integer(o, path, "interval_ms", true, 0, 86400000, p.intervalMs);
    valid = type && firstOk && countOk && intervalOk;
    // The range check needs a known type and an accepted first operand and count. interval_ms is
    // not needed for it, so a bad interval still leaves the range checked.
    if (!type || !firstOk || !countOk) {
        return;
    }
    // The last operand the count reaches. A group from D9999 into D10000 is read in two frames.
    const core::Check check = core::checkRead(0, p.type, p.first, p.count);
    if (!check.ok()) {
        // A range that runs past the type's operands is reported on the count member, since the
        // first operand on its own was accepted.
        error(join(path, QStringLiteral("count")), check.message);
        valid = false;
    }
}

// Reads one device into `d`. On a listen-only line only "device" and "name" are allowed; otherwise
// poll groups, writable operands and tags are read, in that order.
void Reader::device(const QJsonObject& o, const QString& path, DeviceConfig& d, bool listenOnly) {
    onlyKeys(o, path, {"device", "name", "polls", "writable", "tags"});
    // The caller sets d.device to -1 beforehand, so a missing or out-of-range number stays -1 and
    // the caller leaves it out of its duplicate checks.
    integer(o, path, "device", true, 0, core::kMaxDevice, d.device);
    level(o, path, "name", d.name);
    if (listenOnly) {
        for (const char* key : {"polls", "writable", "tags"}) {
            if (o.contains(QLatin1String(key))) {
                error(join(path, QLatin1String(key)),
                      QStringLiteral("a listen-only line (\"mode\": \"monitor\") has "
                                     "no polls, no writable operands and no tags"));
            }
        }
        return;
    }
    // A device with tags needs no poll group.
    const QJsonValue tagList = o.value(QLatin1String("tags"));
    // Looks at the raw value before tags() has checked it: an array with at least one entry is
    // enough to make polls optional.
    const bool hasTags = tagList.isArray() && !tagList.toArray().isEmpty();

    QJsonArray polls;
    // polls is required only when the device has no tags, and the "at least one" rule below
    // applies under the same condition.
    if (array(o, path, "polls", !hasTags, polls)) {
        const QString pollsPath = join(path, QStringLiteral("polls"));
        if (polls.isEmpty() && !hasTags) {
            error(pollsPath, QStringLiteral("must have at least one poll group"));
        }
        for (qsizetype i = 0; i < polls.size(); ++i) {
            const QString where = index(pollsPath, i);
            if (!polls[i].isObject()) {
                error(where, QStringLiteral("must be an object"));
                continue;
            }
            PollConfig p;
            bool valid = false;
            poll(polls[i].toObject(), where, p, valid);
            if (!valid) {
                continue;
            }
            // Only a group with the same type, first operand and count is refused as a repeat;
            // groups that overlap only partly are kept.
            for (qsizetype k = 0; k < d.polls.size(); ++k) {
                const PollConfig& other = d.polls[k];
                if (other.type == p.type && other.first == p.first && other.count == p.count) {
                    error(where, QStringLiteral("reads the same operands as an earlier poll group"));
                    valid = false;
                    break;
                }
            }
            if (valid) {
                d.polls << p;
            }
        }
    }

    QJsonArray writable;
    if (array(o, path, "writable", false, writable)) {
        const QString writablePath = join(path, QStringLiteral("writable"));
        QSet<QString> seen;
        for (qsizetype i = 0; i < writable.size(); ++i) {
            const QString where = index(writablePath, i);
            // toString gives an empty text for a value that is not a string, and the isString test
            // below refuses such entries either way.
            const QString text = writable[i].toString();
            const std::optional<OperandName> name = parseOperandName(text);
            if (!writable[i].isString() || !name) {
                error(where, QStringLiteral("must be an operand such as \"D15\" or \"q5\" (a data type "
                                            "letter and the operand number)"));
                continue;
            }
            // Repeats are found by comparing the texts exactly as written in the file.
            if (seen.contains(text)) {
                error(where, QStringLiteral("%1 is listed twice").arg(text));
                continue;
            }
            // The text is marked as seen before the writability check, so a refused operand that
            // is listed a second time is reported as listed twice.
            seen.insert(text);
            // A write of 0 is tried only to learn whether the data type can be written at all;
            // only the NotWritable refusal is an error here.
            const core::Check check = core::checkWrite(0, name->type, name->number, {0});
            if (check.refusal == core::Refusal::NotWritable) {
                error(where, check.message);
                continue;
            }
            d.writable << WritableOperand{name->type, name->number};
        }
    }
    tags(o, path, d);
}

// ---------------------------------------------------------------------------------------------------------
// Tags: named, typed and scaled values of a device (tag_config.h), and Home Assistant's discovery of them.

void Reader::tags(const QJsonObject& o, const QString& path, DeviceConfig& d) {
    // Tags are optional on every device; a missing or invalid tags member adds no tags.
    QJsonArray list;
    if (!array(o, path, "tags", false, list)) {
        return;
    }
    const QString tagsPath = join(path, QStringLiteral("tags"));
    QStringList names;
    for (qsizetype i = 0; i < list.size(); ++i) {
        const QString where = index(tagsPath, i);
        if (!list[i].isObject()) {
            error(where, QStringLiteral("must be an object"));
            // An empty name takes the slot of an entry that is not an object, so that the index of
            // a name in `names` is always its index in the file.
            names << QString();
            continue;
        }
        const int before = errorCount;
        TagConfig t;
        tag(list[i].toObject(), where, t);
        // A tag whose name was refused has an empty t.name, which is never compared. For example a
        // second tag named "temp" is reported as "\"temp\" is also ...tags[0]'s name".
        const qsizetype same = t.name.isEmpty() ? -1 : names.indexOf(t.name);
        if (same >= 0) {
            error(join(where, QStringLiteral("name")),
                  QStringLiteral("%1 is also %2's name").arg(quoted(t.name), index(tagsPath, same)));
        }
        names << t.name;
        // A tag is kept only if reading it, including the duplicate-name check just above, added
        // no error; this count still grows after the message list is full.
        if (errorCount == before) {
            d.tags << t;
        }
    }
}

// Reads one tag into `t`. Each member is checked and reported on its own. The operand and type are
// then combined and checked against each other only when both were accepted.
void Reader::tag(const QJsonObject& o, const QString& path, TagConfig& t) {
    onlyKeys(o, path,
             {"name", "operand", "type", "word_order", "scale", "offset", "unit", "deadband", "interval_ms",
              "writable", "min", "max", "device_class"});
    // A tag name is up to 64 ASCII letters, digits, "_" or "-", so it is already a valid topic
    // level.
    static const QRegularExpression nameForm(QStringLiteral("^[A-Za-z0-9_-]{1,64}$"));
    QString name;
    if (string(o, path, "name", true, name)) {
        if (!nameForm.match(name).hasMatch()) {
            error(join(path, QStringLiteral("name")),
                  QStringLiteral("must be 1 to 64 letters, digits, \"_\" or \"-\""));
        } else if (name == QLatin1String("set") || name == QLatin1String("result")) {
            error(join(path, QStringLiteral("name")),
                  QStringLiteral("\"set\" and \"result\" name the topics of writes"));
        } else {
            t.name = name;
        }
    }
    std::optional<core::ValueOperand> operand;
    if (string(o, path, "operand", true, t.operand)) {
        QString why;
        // parseValueOperand fills `why` with the message given when the text is refused.
        operand = core::parseValueOperand(t.operand, &why);
        if (!operand) {
            error(join(path, QStringLiteral("operand")), why);
        }
    }
    QString typeName;
    std::optional<core::ValueType> type;
    if (string(o, path, "type", true, typeName)) {
        type = core::valueTypeOf(typeName);
        if (!type) {
            error(join(path, QStringLiteral("type")),
                  QStringLiteral("must be one of %1").arg(core::valueTypeNames()));
        }
    }
    // An unknown or missing type compares unequal to Bool, so the keys that apply only to number
    // tags are still read and checked for such a tag.
    const bool isBool = type == core::ValueType::Bool;
    // Keys that only some types take.
    const auto notFor = [&](const char* key, const QString& why) {
        if (o.contains(QLatin1String(key))) {
            error(join(path, QLatin1String(key)), why);
            return true;
        }
        return false;
    };
    QString order;
    if (string(o, path, "word_order", false, order)) {
        const std::optional<core::WordOrder> wordOrder = core::wordOrderOf(order);
        if (!wordOrder) {
            error(join(path, QStringLiteral("word_order")),
                  QStringLiteral("must be \"high_first\" or \"low_first\""));
        } else if (type && core::infoOf(*type).words != 2) {
            error(join(path, QStringLiteral("word_order")),
                  QStringLiteral("applies only to the two-word types uint32, int32, float32 and bcd32"));
        } else {
            t.format.order = *wordOrder;
        }
    }
    const QString notForBool = QStringLiteral("does not apply to a bool tag");
    // For a bool tag, each of these keys that is present gets its own error, and none of them is
    // read.
    for (const char* key : {"scale", "offset", "deadband", "unit"}) {
        if (isBool) {
            notFor(key, notForBool);
        }
    }
    if (!isBool) {
        // usableScale decides which scales are refused; its refusal is reported as "must not be
        // 0".
        if (real(o, path, "scale", t.format.scale) && !core::usableScale(t.format.scale)) {
            error(join(path, QStringLiteral("scale")), QStringLiteral("must not be 0"));
        }
        real(o, path, "offset", t.format.offset);
        if (real(o, path, "deadband", t.deadband) && t.deadband < 0) {
            error(join(path, QStringLiteral("deadband")), QStringLiteral("must be 0 or more"));
        }
        if (string(o, path, "unit", false, t.unit)) {
            // The unit must be 1 to 32 characters, none of them in the ranges 0x00 to 0x1f or
            // equal to 0x7f.
            static const QRegularExpression unitForm(QStringLiteral("^[^\\x00-\\x1f\\x7f]{1,32}$"));
            if (!unitForm.match(t.unit).hasMatch()) {
                error(join(path, QStringLiteral("unit")),
                      QStringLiteral("must be 1 to 32 characters without control characters"));
            }
        }
    }
    integer(o, path, "interval_ms", false, 0, 86400000, t.intervalMs);
    // writable has to be read before min and max, because whether those keys are allowed depends
    // on it.
    boolean(o, path, "writable", t.writable);
    const QString onlyWritable = QStringLiteral("applies only to a writable tag (\"writable\": true)");
    if (isBool) {
        notFor("min", notForBool);
        notFor("max", notForBool);
    } else if (!t.writable) {
        notFor("min", onlyWritable);
        notFor("max", onlyWritable);
    } else {
        double bound = 0;
        // The same local `bound` carries min and then max. t.min is set first so that max can be
        // compared with it; a max given without a min is never compared.
        if (real(o, path, "min", bound)) {
            t.min = bound;
        }
        if (real(o, path, "max", bound)) {
            t.max = bound;
            // A max equal to min is refused as well. For example min 10 with max 10 is an error,
            // and min 10 with max 10.5 is accepted.
            if (t.min && *t.min >= bound) {
                error(join(path, QStringLiteral("max")), QStringLiteral("must be more than min"));
            }
        }
    }
    if (string(o, path, "device_class", false, t.deviceClass)) {
        static const QRegularExpression classForm(QStringLiteral("^[a-z_]{1,64}$"));
        if (!classForm.match(t.deviceClass).hasMatch()) {
            error(join(path, QStringLiteral("device_class")),
                  QStringLiteral("must be lower-case letters and \"_\", such as \"temperature\""));
        }
    }
    // Without an accepted operand and type, nothing further can be checked, and the tag already
    // carries an error, so tags drops it.
    if (!operand || !type) {
        return;
    }
    // The tag's data type is stored as the one-letter text of the operand's data type, and a bit
    // operand carries its bit number into the format.
    t.type = QString(QLatin1Char(operand->dataType->letter));
    t.number = operand->number;
    t.format.type = *type;
    t.format.bit = operand->bit;
    const core::Fit fit = core::checkFit(t.format, *operand->dataType, t.number);
    if (!fit.ok()) {
        // The misfit is reported on the member that checkFit blames: on type for a type mismatch,
        // on operand for anything else.
        error(join(path, fit.problem == core::Fit::TypeMismatch ? QStringLiteral("type")
                                                                : QStringLiteral("operand")),
              fit.message);
        return;
    }
    // A tag marked writable is refused when the operand's data type cannot be written, or when it
    // names a single bit of a word.
    if (t.writable && !operand->dataType->writable) {
        error(join(path, QStringLiteral("writable")),
              QStringLiteral("%1 is of data type %2 (%3), which cannot be written")
                  .arg(t.operand, t.type, QLatin1String(operand->dataType->name)));
    } else if (t.writable && operand->bit >= 0) {
        error(join(path, QStringLiteral("writable")), core::bitOfWordNotWritable());
    }
}

void Reader::homeassistant(const QJsonObject& o, HomeAssistantConfig& h) {
    const QString path = QStringLiteral("homeassistant");
    onlyKeys(o, path, {"prefix"});
    // The presence of the homeassistant object turns discovery on, even if its prefix is refused.
    h.enabled = true;
    QString prefix;
    if (string(o, path, "prefix", false, prefix)) {
        // The prefix follows the same rules as mqtt.base_topic, and a refused prefix keeps the
        // default.
        if (validBaseTopic(prefix)) {
            h.prefix = prefix;
        } else {
            error(QStringLiteral("homeassistant.prefix"),
                  QStringLiteral("must be levels separated by \"/\", each 1 to 64 characters without \"+\", "
                                 "\"#\" or control characters, not starting with \"$\""));
        }
    }
}

// Home Assistant's object ids are made of the topic levels with some characters replaced: two tags must not
// end up with the same one. Checked on a configuration without other errors, whose indexes are the file's.
void checkObjectIds(const GatewayConfig& config, Reader& reader) {
    // Maps each object id to the path of the first tag that produced it, so a later clash can name
    // that tag.
    QHash<QString, QString> seen;
    for (int l = 0; l < config.lines.size(); ++l) {
        for (int d = 0; d < config.lines[l].devices.size(); ++d) {
            for (int t = 0; t < config.lines[l].devices[d].tags.size(); ++t) {
                // Without any earlier error no entry was dropped, so l, d and t are the indexes
                // that the file itself uses.
                const QString where = QStringLiteral("lines[%1].devices[%2].tags[%3]").arg(l).arg(d).arg(t);
                const QString id = discoveryObjectId(config, l, d, t);
                const auto other = seen.constFind(id);
                if (other != seen.cend()) {
                    reader.error(
                        Reader::join(where, QStringLiteral("name")),
                        QStringLiteral("Home Assistant's object id %1 is also %2's").arg(quoted(id), *other));
                } else {
                    seen.insert(id, where);
                }
            }
        }
    }
}

// "rs485": false (off, the default), true (on, RTS active while sending, no delays), or an object of the
// options that turns it on.
void Reader::rs485(const QJsonObject& o, const QString& path, LineConfig& l) {
    // rs485 is optional; when the key is missing, l.rs485 keeps its default.
    const std::optional<Member> m = member(o, path, "rs485", false);
    if (!m) {
        return;
    }
    if (m->value.isBool()) {
        l.rs485 = m->value.toBool();
        return;
    }
    if (!m->value.isObject()) {
        error(m->where,
              QStringLiteral("must be true, false or an object of rts_on_send, delay_before_send_ms "
                             "and delay_after_send_ms"));
        return;
    }
    const QJsonObject r = m->value.toObject();
    onlyKeys(r, m->where, {"rts_on_send", "delay_before_send_ms", "delay_after_send_ms"});
    // An object turns RS-485 on even if some of its options are refused; any option left out keeps
    // its default.
    l.rs485 = true;
    boolean(r, m->where, "rts_on_send", l.rtsOnSend);
    integer(r, m->where, "delay_before_send_ms", false, 0, 10000, l.delayBeforeSendMs);
    integer(r, m->where, "delay_after_send_ms", false, 0, 10000, l.delayAfterSendMs);
}

// "mode": "poll" (the default) or "monitor", a listen-only line; the keys that only a polling line's sending
// uses are refused on a listen-only one.
void Reader::mode(const QJsonObject& o, const QString& path, LineConfig& l) {
    QString text;
    // A missing mode leaves the line polling, and so does a mode that is refused.
    if (!string(o, path, "mode", false, text)) {
        return;
    }
    if (text == QLatin1String("monitor")) {
        // listenOnly is set here, before line() reads the devices, because both whether devices
        // are required and how each device is read depend on it.
        l.listenOnly = true;
    } else if (text != QLatin1String("poll")) {
        error(join(path, QStringLiteral("mode")), QStringLiteral("must be \"poll\" or \"monitor\""));
        return;
    }
    if (!l.listenOnly) {
        return;
    }
    // Each of these keys that is present on a listen-only line gets its own error.
    for (const char* key : {"retries", "silence_guard_ms", "echo", "turnaround_ms", "rs485"}) {
        if (o.contains(QLatin1String(key))) {
            error(join(path, QLatin1String(key)),
                  QStringLiteral(
                      "does not apply to a listen-only line (\"mode\": \"monitor\"), which sends nothing"));
        }
    }
}

// Reads one line into `l`: its settings first, then its devices, which are checked against each
// other by device number and by topic level.
void Reader::line(const QJsonObject& o, const QString& path, LineConfig& l) {
    onlyKeys(o, path,
             {"name", "mode", "port", "settings", "timeout_ms", "retries", "offline_after",
              "silence_guard_ms", "echo", "turnaround_ms", "rs485", "devices"});
    level(o, path, "name", l.name);
    // mode has to be read before the devices below.
    mode(o, path, l);
    string(o, path, "port", true, l.port);
    QString settings;
    if (string(o, path, "settings", false, settings)) {
        if (validSettings(settings)) {
            l.settings = settings;
        } else {
            error(join(path, QStringLiteral("settings")),
                  QStringLiteral("must be \"baud,parity,data,stop\" such as \"9600,e,7,1\""));
        }
    }
    integer(o, path, "timeout_ms", false, 1, 60000, l.timeoutMs);
    integer(o, path, "retries", false, 0, 10, l.retries);
    integer(o, path, "offline_after", false, 1, 1000, l.offlineAfter);
    integer(o, path, "silence_guard_ms", false, 0, 60000, l.silenceGuardMs);
    boolean(o, path, "echo", l.echo);
    integer(o, path, "turnaround_ms", false, 0, 60000, l.turnaroundMs);
    rs485(o, path, l);

    QJsonArray devices;
    // devices is required only on a polling line; a listen-only line may leave it out.
    if (!array(o, path, "devices", !l.listenOnly, devices)) {
        return;
    }
    const QString devicesPath = join(path, QStringLiteral("devices"));
    if (devices.isEmpty() && !l.listenOnly) {
        error(devicesPath, QStringLiteral("must have at least one device"));
    }
    QList<int> numbers;
    QStringList levels;
    for (qsizetype i = 0; i < devices.size(); ++i) {
        const QString where = index(devicesPath, i);
        if (!devices[i].isObject()) {
            error(where, QStringLiteral("must be an object"));
            continue;
        }
        DeviceConfig d;
        // -1 marks a device whose number was not accepted, and such a device takes no part in the
        // duplicate checks below.
        d.device = -1;
        device(devices[i].toObject(), where, d, l.listenOnly);
        if (d.device >= 0) {
            const qsizetype same = numbers.indexOf(d.device);
            if (same >= 0) {
                error(join(where, QStringLiteral("device")),
                      QStringLiteral("device %1 is also %2").arg(d.device).arg(index(devicesPath, same)));
            }
            // deviceLevel is the device's name, or its number when it has none, so an unnamed
            // device 5 clashes with another device named "5".
            const qsizetype sameLevel = levels.indexOf(deviceLevel(d));
            // A level clash is reported only when the number did not already clash, since two
            // unnamed devices with the same number would otherwise be reported twice.
            if (same < 0 && sameLevel >= 0) {
                error(d.name.isEmpty() ? where : join(where, QStringLiteral("name")),
                      QStringLiteral("the topic level %1 is also %2's")
                          .arg(quoted(deviceLevel(d)), index(devicesPath, sameLevel)));
            }
        }
        numbers << d.device;
        // A device whose number was refused gets an empty level, so it never matches a real level.
        levels << (d.device >= 0 ? deviceLevel(d) : QString());
        // Devices with errors are still appended; parseConfig empties the whole config when any
        // error was found.
        l.devices << d;
    }
}

// The Modbus TCP server: where it listens, its bounds, and its units.
void Reader::modbusSection(const QJsonObject& o, const GatewayConfig& config, ModbusConfig& m) {
    const QString path = QStringLiteral("modbus");
    onlyKeys(o, path, {"listen", "max_connections", "cache_ms", "idle_timeout_s", "units"});
    // The presence of a modbus object turns the Modbus server on, even when its members have
    // errors.
    m.enabled = true;
    QString listen;
    // parseListen decides the accepted form and fills in the address and port when it accepts the
    // text.
    if (string(o, path, "listen", true, listen) && !parseListen(listen, &m.listenAddress, &m.listenPort)) {
        error(
            join(path, QStringLiteral("listen")),
            QStringLiteral("must be an IP address and a port such as \"127.0.0.1:1502\" or \"[::1]:1502\""));
    }
    integer(o, path, "max_connections", false, 1, 1000, m.maxConnections);
    integer(o, path, "cache_ms", false, 0, 86400000, m.cacheMs);
    integer(o, path, "idle_timeout_s", false, 1, 86400, m.idleTimeoutS);
    QJsonArray units;
    if (!array(o, path, "units", true, units)) {
        return;
    }
    const QString unitsPath = join(path, QStringLiteral("units"));
    if (units.isEmpty()) {
        error(unitsPath, QStringLiteral("must have at least one unit"));
    }
    QList<int> numbers;
    for (qsizetype i = 0; i < units.size(); ++i) {
        const QString where = index(unitsPath, i);
        if (!units[i].isObject()) {
            error(where, QStringLiteral("must be an object"));
            continue;
        }
        ModbusUnitConfig u;
        // -1 marks a unit whose number was not accepted, and such a unit is left out of the repeat
        // check.
        u.unit = -1;
        modbusUnit(units[i].toObject(), where, config, u);
        const qsizetype same = u.unit >= 0 ? numbers.indexOf(u.unit) : -1;
        if (same >= 0) {
            error(join(where, QStringLiteral("unit")),
                  QStringLiteral("unit %1 is also %2").arg(u.unit).arg(index(unitsPath, same)));
        }
        numbers << u.unit;
        m.units << u;
    }
}

// Reads one Modbus unit. `config` has to hold the lines already read, since the unit names one of
// them.
void Reader::modbusUnit(const QJsonObject& o, const QString& path, const GatewayConfig& config,
                        ModbusUnitConfig& u) {
    onlyKeys(o, path, {"unit", "line", "device", "map"});
    integer(o, path, "unit", true, 0, 255, u.unit);
    QString line;
    if (string(o, path, "line", true, line)) {
        u.line = -1;
        for (int l = 0; l < config.lines.size(); ++l) {
            // A line's level is its name, or its index when it has none, so "0" names an unnamed
            // first line. If several lines match, the last one wins; repeated levels are already
            // reported by parseConfig.
            if (lineLevel(config, l) == line) {
                u.line = l;
            }
        }
        if (u.line < 0) {
            error(join(path, QStringLiteral("line")),
                  QStringLiteral("no line is named %1 (a line without a name goes by its index)")
                      .arg(quoted(line)));
        } else if (config.lines[u.line].listenOnly) {
            // A listen-only line has another master: the gateway puts nothing on it.
            error(join(path, QStringLiteral("line")),
                  QStringLiteral("%1 is a listen-only line (\"mode\": \"monitor\"), which sends nothing")
                      .arg(quoted(line)));
        }
    }
    integer(o, path, "device", true, 0, 255, u.device);
    QJsonArray map;
    if (!array(o, path, "map", false, map)) {
        return;
    }
    const QString mapPath = join(path, QStringLiteral("map"));
    for (qsizetype i = 0; i < map.size(); ++i) {
        const QString where = index(mapPath, i);
        if (!map[i].isObject()) {
            error(where, QStringLiteral("must be an object"));
            continue;
        }
        const QJsonObject e = map[i].toObject();
        onlyKeys(e, where, {"table", "from", "operand", "count"});
        ModbusMapEntry entry;
        QString table;
        bool valid = string(e, where, "table", true, table);
        // tableOf decides which table names are accepted and fills entry.table when it accepts
        // one.
        if (valid && !modbus::tableOf(table.toUtf8(), &entry.table)) {
            error(join(where, QStringLiteral("table")),
                  QStringLiteral("must be \"coils\", \"discrete_inputs\", \"holding_registers\" or "
                                 "\"input_registers\""));
            valid = false;
        }
        // Each member is read before `valid` is tested in this order, so every member of an entry
        // is checked and reported; with `valid &&` placed first, a bad table would skip the checks
        // that follow.
        valid = integer(e, where, "from", true, 0, modbus::kAddressSpace - 1, entry.from) && valid;
        const std::optional<Member> operandMember = member(e, where, "operand", true);
        if (operandMember) {
            // toString gives an empty text for a value that is not a string, and the isString test
            // just below refuses such values.
            const std::optional<OperandName> name = parseOperandName(operandMember->value.toString());
            if (!operandMember->value.isString() || !name) {
                error(operandMember->where, QStringLiteral("must be an operand such as \"T0\" or \"x20\" (a "
                                                           "data type letter and the operand number)"));
                valid = false;
            } else {
                entry.type = name->type;
                entry.first = name->number;
            }
        } else {
            valid = false;
        }
        valid = integer(e, where, "count", true, 1, modbus::kAddressSpace, entry.count) && valid;
        if (!valid) {
            continue;
        }
        QString member;
        // checkMapEntry returns a message when the entry is refused, and names the member to blame
        // in `member`.
        const QString problem = checkMapEntry(entry, &member);
        if (!problem.isEmpty()) {
            error(join(where, member), problem);
            continue;
        }
        for (qsizetype k = 0; k < u.map.size(); ++k) {
            const ModbusMapEntry& other = u.map[k];
            // Ranges are half-open, from up to from + count. For example from 0 count 10 and from
            // 9 count 5 overlap, since 0 < 14 and 9 < 10, while from 10 count 5 does not. Entries
            // in different tables never clash.
            if (other.table == entry.table && other.from < entry.from + entry.count &&
                entry.from < other.from + other.count) {
                error(where, QStringLiteral("its addresses overlap %1's").arg(index(mapPath, k)));
                valid = false;
                break;
            }
        }
        if (valid) {
            u.map << entry;
        }
    }
}

QString lineColumn(const QByteArray& json, int offset) {
    int line = 1;
    int column = 1;
    for (int i = 0; i < offset && i < json.size(); ++i) {
        if (json[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return QStringLiteral("line %1, column %2").arg(line).arg(column);
}

} // namespace

// `line` must be a valid index into config.lines. For example an unnamed line at index 2 goes by
// "2".
QString lineLevel(const GatewayConfig& config, int line) {
    const QString& name = config.lines[line].name;
    return name.isEmpty() ? QString::number(line) : name;
}

// A device without a name goes by its device number, for example "7".
QString deviceLevel(const DeviceConfig& device) {
    return device.name.isEmpty() ? QString::number(device.device) : device.name;
}

ConfigResult parseConfig(const QByteArray& json) {
    ConfigResult result;
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    // A syntax error gives exactly one message, placed by line and column, and nothing else is
    // checked.
    if (parseError.error != QJsonParseError::NoError) {
        result.errors << QStringLiteral("%1: %2").arg(lineColumn(json, parseError.offset),
                                                      parseError.errorString());
        return result;
    }
    if (!document.isObject()) {
        result.errors << QStringLiteral("the file must hold one JSON object");
        return result;
    }
    const QJsonObject root = document.object();
    Reader reader;
    // An empty path makes each top-level key's path the key alone, such as "mqtt".
    reader.onlyKeys(root, QString(), {"mqtt", "http", "lines", "homeassistant", "modbus"});
    GatewayConfig& config = result.config;
    // The parsed JSON object is kept as it was in the result's config.
    config.json = root;

    QJsonObject mqtt;
    if (reader.object(root, QString(), "mqtt", true, mqtt)) {
        reader.mqtt(mqtt, config.mqtt);
    }
    QJsonObject http;
    if (reader.object(root, QString(), "http", false, http)) {
        reader.http(http, config.http);
    }

    QJsonArray lines;
    if (reader.array(root, QString(), "lines", true, lines)) {
        if (lines.isEmpty()) {
            reader.error(QStringLiteral("lines"), QStringLiteral("must have at least one line"));
        }
        QStringList levels;
        QStringList ports;
        for (qsizetype i = 0; i < lines.size(); ++i) {
            const QString where = Reader::index(QStringLiteral("lines"), i);
            if (!lines[i].isObject()) {
                reader.error(where, QStringLiteral("must be an object"));
                continue;
            }
            LineConfig l;
            reader.line(lines[i].toObject(), where, l);
            // A line's level is the same value that lineLevel returns. "status" is refused because
            // it is the gateway's own status topic. A repeat is reported against the first line
            // that has the same level.
            const QString level = l.name.isEmpty() ? QString::number(i) : l.name;
            const QString nameWhere = l.name.isEmpty() ? where : Reader::join(where, QStringLiteral("name"));
            if (level == QLatin1String("status")) {
                reader.error(nameWhere, QStringLiteral("\"status\" is the gateway's own status topic"));
            } else if (levels.contains(level)) {
                reader.error(nameWhere, QStringLiteral("the topic level %1 is also %2's")
                                            .arg(quoted(level), Reader::index(QStringLiteral("lines"),
                                                                              levels.indexOf(level))));
            }
            // Two lines on the same port text are refused. Ports are compared exactly as written,
            // and a line whose port was missing or refused is not compared.
            if (!l.port.isEmpty() && ports.contains(l.port)) {
                reader.error(
                    Reader::join(where, QStringLiteral("port")),
                    QStringLiteral("%1 is also %2's port")
                        .arg(quoted(l.port), Reader::index(QStringLiteral("lines"), ports.indexOf(l.port))));
            }
            // Every line that is an object is appended, with or without errors, so indexes into
            // levels and ports match indexes into config.lines.
            levels << level;
            ports << l.port;
            config.lines << l;
        }
    }
    QJsonObject homeassistant;
    if (reader.object(root, QString(), "homeassistant", false, homeassistant)) {
        reader.homeassistant(homeassistant, config.homeassistant);
    }
    // Home Assistant's status topic and discovery messages must not be taken for the gateway's own topics.
    const QString own = config.mqtt.baseTopic + QLatin1Char('/') + config.mqtt.clientId;
    const QString& prefix = config.homeassistant.prefix;
    if (config.homeassistant.enabled && !config.mqtt.clientId.isEmpty() &&
        (prefix == own || prefix.startsWith(own + QLatin1Char('/')))) {
        reader.error(
            QStringLiteral("homeassistant.prefix"),
            QStringLiteral("%1 lies among the gateway's own topics (%2/...)").arg(quoted(prefix), own));
    }
    // Object ids are compared only when nothing so far has failed, so the indexes in their
    // messages are those of the file. Errors in the modbus section come later and do not stop this
    // check.
    if (config.homeassistant.enabled && reader.errors.isEmpty()) {
        checkObjectIds(config, reader);
    }
    QJsonObject modbusObject;
    // modbus is read last because its units look up lines in config.lines by level.
    if (reader.object(root, QString(), "modbus", false, modbusObject)) {
        reader.modbusSection(modbusObject, config, config.modbus);
    }
    // These are at most kMaxErrors messages; how many errors there were beyond them is not passed
    // on.
    result.errors = reader.errors;
    if (!result.errors.isEmpty()) {
        // Any error leaves an empty GatewayConfig.
        result.config = GatewayConfig();
    }
    return result;
}

// `password` is written only when the configuration names a password file that can be read, so it
// must be non-null whenever one is named.
ConfigResult loadConfig(const QString& path, QString* password) {
    ConfigResult result;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        result.errors << QStringLiteral("cannot read: %1").arg(file.errorString());
        return result;
    }
    // The size is checked before reading, so a larger file is never loaded into memory.
    if (file.size() > kMaxFileSize) {
        result.errors << QStringLiteral("larger than 1 MiB");
        return result;
    }
    // Parse errors are returned as they are, before any password or CA file is touched.
    result = parseConfig(file.readAll());
    if (!result.errors.isEmpty()) {
        return result;
    }
    const QDir folder = QFileInfo(path).absoluteDir();
    MqttConfig& mqtt = result.config.mqtt;
    if (!mqtt.passwordFile.isEmpty()) {
        // A relative path is taken from the configuration file's folder rather than from the
        // working directory. The absolute path is stored in the config and used in its error
        // messages.
        mqtt.passwordFile = folder.absoluteFilePath(mqtt.passwordFile);
        QFile secret(mqtt.passwordFile);
        // A password file over 65535 bytes is refused. The isOpen test tells a file that is too
        // large apart from one that cannot be opened.
        if (!secret.open(QIODevice::ReadOnly) || secret.size() > 65535) {
            result.errors << QStringLiteral("mqtt.password_file: cannot read %1: %2")
                                 .arg(mqtt.passwordFile, secret.isOpen()
                                                             ? QStringLiteral("larger than 64 KiB")
                                                             : secret.errorString());
        } else {
            // The first line is the password; a trailing line end is not part of it.
            QByteArray text = secret.readAll();
            // For example "secret\r\nnext" gives the password "secret": the text is cut at the
            // first "\n", then one trailing "\r" is removed.
            const qsizetype end = text.indexOf('\n');
            if (end >= 0) {
                text.truncate(end);
            }
            if (text.endsWith('\r')) {
                text.chop(1);
            }
            *password = QString::fromUtf8(text);
        }
    }
    if (mqtt.tls) {
        // ca_file is likewise resolved against the configuration file's folder, and then only
        // checked for being readable; its contents are not read here.
        mqtt.caFile = folder.absoluteFilePath(mqtt.caFile);
        if (!QFileInfo(mqtt.caFile).isReadable()) {
            result.errors << QStringLiteral("mqtt.tls.ca_file: cannot read %1").arg(mqtt.caFile);
        }
    }
    if (!result.errors.isEmpty()) {
        // As in parseConfig, errors found here also leave an empty GatewayConfig.
        result.config = GatewayConfig();
    }
    return result;
}

} // namespace varnok::gateway
