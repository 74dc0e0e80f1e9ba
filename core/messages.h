#pragma once
// The wording the programs share when they tell a user about a value the user gave: one form for a value out
// of range, and a value echoed back no longer than a reader can take in. Header-only, so that the
// simulator, which links nothing of the protocol core, words its messages the same way.

#include <QString>
#include <QStringList>
#include <QStringView>

namespace varnok {

// The longest value a message echoes whole.
inline constexpr qsizetype kEchoLimit = 64;

// `text` as a message shows it: whole up to kEchoLimit characters, else its start, "..." and its length, so
// that a 100 KB argument costs one short line.
inline QString echoed(QStringView text) {
    if (text.size() <= kEchoLimit) {
        return text.toString();
    }
    return QStringLiteral("%1... (%2 characters)").arg(text.left(kEchoLimit - 16)).arg(text.size());
}

// "VALUE is out of range (MIN to MAX)", the value echoed as above: the one wording of every program for a
// value outside the range it takes.
inline QString outOfRange(QStringView value, QStringView min, QStringView max) {
    return QStringLiteral("%1 is out of range (%2 to %3)").arg(echoed(value), min, max);
}

inline QString outOfRange(QStringView value, qint64 min, qint64 max) {
    return outOfRange(value, QString::number(min), QString::number(max));
}

inline QString outOfRange(qint64 value, qint64 min, qint64 max) {
    return outOfRange(QString::number(value), min, max);
}

// `message` with every over-long argument in it cut as echoed() cuts it. An argument may appear whole or, as
// an option parser names an unknown option, without its leading dashes or after an "=".
inline QString withArgumentsCut(QString message, const QStringList& arguments) {
    for (const QString& argument : arguments) {
        if (argument.size() <= kEchoLimit) {
            continue;
        }
        QStringList forms{argument};
        QStringView rest(argument);
        while (rest.startsWith(u'-')) {
            rest = rest.mid(1);
        }
        forms << rest.toString();
        if (const qsizetype equals = rest.indexOf(u'='); equals >= 0) {
            forms << rest.left(equals).toString() << rest.mid(equals + 1).toString();
        }
        for (const QString& form : forms) {
            if (form.size() > kEchoLimit) {
                message.replace(form, echoed(form));
            }
        }
    }
    return message;
}

} // namespace varnok
