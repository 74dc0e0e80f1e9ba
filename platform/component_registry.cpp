/*
 * Keeps a text file that maps class names to library paths, one "name=path" per line. Each line
 * becomes an Entry that keeps its raw text, so a rewrite keeps comments, blank lines and unrelated
 * entries as they were. readComponentRegistry uses only the real entries, while registering and
 * unregistering rewrite the whole file through writeEntries.
 */
#include "platform/component_registry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace varnok::platform {

namespace {

struct Entry {
    QString className; // empty for a line that is not an entry
    QString libraryPath;
    QString line;
};

Entry parseLine(const QString& line) {
    Entry entry;
    entry.line = line;
    const QString trimmed = line.trimmed();
    if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char('#'))) {
        return entry;
    }
    // Splits at the first '=', so "A=b=c" maps A to "b=c"; a line that starts with '=' has no name
    // and is kept as text only.
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    if (eq <= 0) {
        return entry;
    }
    entry.className = line.left(eq).trimmed();
    // Only the name is trimmed: spaces around the path stay part of it, and only a trailing
    // carriage return from a CRLF file is dropped.
    entry.libraryPath = line.mid(eq + 1);
    if (entry.libraryPath.endsWith(QLatin1Char('\r'))) {
        entry.libraryPath.chop(1);
    }
    return entry;
}

QList<Entry> readEntries(const QString& registryPath) {
    QList<Entry> entries;
    QFile file(registryPath);
    // A missing or unreadable file reads as empty, and registering then writes a new file.
    if (!file.open(QIODevice::ReadOnly)) {
        return entries;
    }
    const QString content = QString::fromUtf8(file.readAll());
    // Splitting "a=x\nb=y\n" gives three parts, the last of them empty; the check below drops it,
    // so a rewrite adds no blank line.
    const QStringList lines = content.split(QLatin1Char('\n'));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        // The text after the last newline is a line only when it is not empty.
        if (i == lines.size() - 1 && lines[i].isEmpty()) {
            break;
        }
        entries << parseLine(lines[i]);
    }
    return entries;
}

bool writeEntries(const QString& registryPath, const QList<Entry>& entries, QString* error) {
    const QFileInfo info(registryPath);
    if (!QDir().mkpath(info.absolutePath())) {
        if (error) {
            *error = QStringLiteral("cannot create the folder %1").arg(info.absolutePath());
        }
        return false;
    }
    QByteArray content;
    for (const Entry& entry : entries) {
        content += entry.line.toUtf8();
        content += '\n';
    }
    // QSaveFile writes to a temporary file and replaces the registry only on commit, so a failed
    // write leaves the old file as it was.
    QSaveFile file(registryPath);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() || !file.commit()) {
        if (error) {
            *error = QStringLiteral("cannot write %1: %2").arg(registryPath, file.errorString());
        }
        return false;
    }
    return true;
}

} // namespace

QString componentRegistryPath() {
    // VARNOK_REGISTRY takes precedence; otherwise XDG_CONFIG_HOME counts only when it is an
    // absolute path, as the XDG rules require, and .config in the home folder is used in its
    // place.
    const QString explicitPath = qEnvironmentVariable("VARNOK_REGISTRY");
    if (!explicitPath.isEmpty()) {
        return explicitPath;
    }
    QString configHome = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (configHome.isEmpty() || QDir::isRelativePath(configHome)) {
        configHome = QDir::homePath() + QStringLiteral("/.config");
    }
    return configHome + QStringLiteral("/varnok/components.reg");
}

QMap<QString, QString> readComponentRegistry(const QString& registryPath) {
    QMap<QString, QString> map;
    for (const Entry& entry : readEntries(registryPath)) {
        if (!entry.className.isEmpty()) {
            map.insert(entry.className, entry.libraryPath);
        }
    }
    return map;
}

QString registeredLibrary(const QString& registryPath, const QString& className) {
    return readComponentRegistry(registryPath).value(className);
}

bool registerComponents(const QString& registryPath, const QStringList& classNames,
                        const QString& libraryPath, QString* error) {
    // One entry per line: a name with "=" or a line break, or a path with a line break, cannot be stored.
    const auto breaksLine = [](const QString& text) {
        return text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r'));
    };
    bool storable = !libraryPath.isEmpty() && !breaksLine(libraryPath);
    for (const QString& className : classNames) {
        // A name must already be trimmed and must not start with '#', since parseLine would trim
        // it or read the line as a comment, and the stored name would then differ.
        storable = storable && !className.trimmed().isEmpty() && className == className.trimmed() &&
                   !className.contains(QLatin1Char('=')) && !breaksLine(className) &&
                   !className.startsWith(QLatin1Char('#'));
    }
    if (!storable) {
        if (error) {
            *error = QStringLiteral("a class name or library path cannot be stored in the registry");
        }
        return false;
    }
    QList<Entry> kept;
    for (const Entry& entry : readEntries(registryPath)) {
        // Each existing entry for a listed name is dropped whatever library it names, so
        // registering moves the class to this library.
        if (!classNames.contains(entry.className)) {
            kept << entry;
        }
    }
    for (const QString& className : classNames) {
        kept << parseLine(className + QLatin1Char('=') + libraryPath);
    }
    return writeEntries(registryPath, kept, error);
}

bool unregisterComponents(const QString& registryPath, const QStringList& classNames,
                          const QString& libraryPath, QString* error) {
    if (!QFileInfo::exists(registryPath)) {
        return true;
    }
    QList<Entry> kept;
    bool changed = false;
    for (const Entry& entry : readEntries(registryPath)) {
        // Only entries that name this exact path are removed, so a class registered to another
        // library since then keeps its entry.
        if (classNames.contains(entry.className) && entry.libraryPath == libraryPath) {
            changed = true;
        } else {
            kept << entry;
        }
    }
    return !changed || writeEntries(registryPath, kept, error);
}

} // namespace varnok::platform
