#pragma once
// The per-user component registry: which library serves which class name.
//
// A text file, one "class-name=library-path" per line (UTF-8). Blank lines and lines starting with "#" are
// kept as they are and otherwise ignored; a line without "=" is ignored. The path is everything after the
// first "=". Location: $VARNOK_REGISTRY when set, else $XDG_CONFIG_HOME/varnok/components.reg, else
// ~/.config/varnok/components.reg. Changes rewrite the whole file atomically.

#include <QMap>
#include <QString>
#include <QStringList>

namespace varnok::platform {

// The path of the registry file that this process uses.
QString componentRegistryPath();

// Class name -> library path, as the file holds them (a later line for the same class wins).
// A missing or unreadable file gives an empty map.
QMap<QString, QString> readComponentRegistry(const QString& registryPath);

// The library registered for `className`, or an empty text.
QString registeredLibrary(const QString& registryPath, const QString& className);

// Sets each of `classNames` to `libraryPath` (replacing earlier entries of those classes, keeping every other
// line). Creates the file and its folder when needed. False with `error` filled when it cannot be written.
bool registerComponents(const QString& registryPath, const QStringList& classNames,
                        const QString& libraryPath, QString* error = nullptr);

// Removes the entries of `classNames` that name `libraryPath` (entries of another library stay). A missing
// file is not an error. False with `error` filled when the file cannot be rewritten.
bool unregisterComponents(const QString& registryPath, const QStringList& classNames,
                          const QString& libraryPath, QString* error = nullptr);

} // namespace varnok::platform
