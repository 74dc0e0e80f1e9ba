#pragma once
// How a host program reaches a control library: find the library that serves a class name, load it, ask its
// entry points for the class object, and unload it again when it holds no objects.
//
// The library for a class is the one the component registry names (platform/component_registry.h) when
// that file exists; otherwise the Varnok library in the program's own folder (libVarnok.so.1, then
// libVarnok.so), then in the library folder of the installation the program belongs to, then the one the
// dynamic linker finds by the name libVarnok.so.1. Libraries are loaded with dlopen(RTLD_NOW | RTLD_LOCAL);
// the host links none of their code.

#include "platform/com.h"

#include <QMap>
#include <QString>

namespace varnok::platform {

// The entry points of one loaded library.
struct LoadedLibrary {
    QString path;
    void* handle = nullptr;
    DllGetClassObjectFn getClassObject = nullptr;
    DllCanUnloadNowFn canUnloadNow = nullptr;
    DllRegisterServerFn registerServer = nullptr;
    DllUnregisterServerFn unregisterServer = nullptr;
};

class ComponentLoader {
public:
    // `registryPath` empty: componentRegistryPath().
    explicit ComponentLoader(QString registryPath = {});
    // Unloads the libraries that allow it; a library that still holds objects stays loaded.
    ~ComponentLoader();
    ComponentLoader(const ComponentLoader&) = delete;
    ComponentLoader& operator=(const ComponentLoader&) = delete;

    // The library file that serves `className` (empty when none is found).
    QString libraryFor(const QString& className) const;

    // Loads a library (once per path) and looks up its four entry points; nullptr with `error` filled when
    // the file cannot be loaded or lacks DllGetClassObject or DllCanUnloadNow.
    const LoadedLibrary* load(const QString& libraryPath, QString* error = nullptr);

    // The class object of `className` for `interfaceName`; nullptr with `error` filled on failure.
    void* classObject(const QString& className, const char* interfaceName, QString* error = nullptr);

    // A new control of `className` in `parent`, talking to `host`; nullptr with `error` filled on failure.
    // The caller ends it with IControl::Release().
    IControl* createControl(const QString& className, IAmbientHost* host, QWidget* parent,
                            QString* error = nullptr);

    // Unloads every library whose DllCanUnloadNow answers kOk. Returns the number still loaded.
    int unloadUnused();
    int loadedCount() const { return int(libraries_.size()); }

private:
    QString registryPath_;
    QMap<QString, LoadedLibrary> libraries_; // by absolute path
};

} // namespace varnok::platform
