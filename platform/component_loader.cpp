/*
 * Finds, opens and keeps open the shared libraries that serve control classes, and gets class
 * objects and controls from them. libraryFor picks a file; load opens it once per absolute path
 * and keeps its entry points in libraries_; classObject joins the two and calls DllGetClassObject;
 * createControl treats that object as a factory. unloadUnused closes each library whose
 * DllCanUnloadNow agrees, and the destructor runs it once more.
 */
#include "platform/component_loader.h"

#include "platform/component_registry.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <dlfcn.h>
#include <link.h>

namespace varnok::platform {

namespace {

void setError(QString* error, const QString& text) {
    if (error) {
        *error = text;
    }
}

QString lastDlError() {
    const char* text = dlerror();
    return text ? QString::fromLocal8Bit(text) : QStringLiteral("unknown error");
}

template <typename Fn> Fn entryPoint(void* handle, const char* name) {
    // POSIX guarantees that a symbol address from dlsym converts to a function pointer.
    return reinterpret_cast<Fn>(dlsym(handle, name));
}

// The file the dynamic linker's own search (LD_LIBRARY_PATH, its cache, the system folders) finds for
// `soname`, as a host program of its own that was installed elsewhere needs it; empty when there is none.
QString installedLibrary(const char* soname) {
    // The handle only serves to ask which file the linker chose, so lazy binding is enough, and it
    // is closed again before returning.
    void* handle = dlopen(soname, RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) {
        return {};
    }
    QString path;
    link_map* map = nullptr;
    // The link map's l_name is the path the linker opened; a failing dlinfo or a missing name
    // leaves the result empty.
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr) {
        path = QFileInfo(QFile::decodeName(map->l_name)).absoluteFilePath();
    }
    dlclose(handle);
    return path;
}

} // namespace

ComponentLoader::ComponentLoader(QString registryPath)
    : registryPath_(registryPath.isEmpty() ? componentRegistryPath() : std::move(registryPath)) {}

ComponentLoader::~ComponentLoader() {
    unloadUnused();
}

QString ComponentLoader::libraryFor(const QString& className) const {
    const QString registered = registeredLibrary(registryPath_, className);
    // An entry whose file has gone (a moved or deleted build) does not hide the library next to the program.
    if (!registered.isEmpty() && QFileInfo(registered).isFile()) {
        return registered;
    }
    // applicationDirPath needs an application object; without one only the registry counts, and
    // neither the folders nor the linker's search are tried.
    if (QCoreApplication::instance() == nullptr) {
        return {};
    }
    // Next to the program in a build; where the installed programs find the installed libraries.
    const QString folder = QCoreApplication::applicationDirPath();
    for (const QString& dir : {folder, folder + QStringLiteral("/" VARNOK_LIBRARY_DIR_FROM_PROGRAMS)}) {
        // In each folder the versioned name comes before the plain one, and the program's own
        // folder is searched completely before the installation folder.
        for (const char* name : {"libVarnok.so.1", "libVarnok.so"}) {
            const QString candidate =
                QFileInfo(dir + QLatin1Char('/') + QLatin1String(name)).absoluteFilePath();
            if (QFileInfo(candidate).isFile()) {
                return candidate;
            }
        }
    }
    return installedLibrary("libVarnok.so.1");
}

const LoadedLibrary* ComponentLoader::load(const QString& libraryPath, QString* error) {
    const QString path = QFileInfo(libraryPath).absoluteFilePath();
    // A path that is already loaded returns its stored entry without a second dlopen, so repeated
    // lookups share one handle.
    const auto found = libraries_.constFind(path);
    if (found != libraries_.constEnd()) {
        return &found.value();
    }
    // Clears any earlier message, so that lastDlError reports this dlopen's failure.
    dlerror();
    // RTLD_NOW resolves every symbol at once, so a library with unresolved references fails here
    // rather than at its first call; RTLD_LOCAL keeps its symbols out of libraries loaded later.
    void* handle = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        setError(error, QStringLiteral("cannot load %1: %2").arg(path, lastDlError()));
        return nullptr;
    }
    LoadedLibrary library;
    library.path = path;
    library.handle = handle;
    library.getClassObject = entryPoint<DllGetClassObjectFn>(handle, "DllGetClassObject");
    library.canUnloadNow = entryPoint<DllCanUnloadNowFn>(handle, "DllCanUnloadNow");
    library.registerServer = entryPoint<DllRegisterServerFn>(handle, "DllRegisterServer");
    library.unregisterServer = entryPoint<DllUnregisterServerFn>(handle, "DllUnregisterServer");
    // The register and unregister entry points are optional; a library without the two required
    // ones is closed again and never stored.
    if (library.getClassObject == nullptr || library.canUnloadNow == nullptr) {
        setError(error, QStringLiteral("%1 is not a component library (DllGetClassObject or DllCanUnloadNow "
                                       "missing)")
                            .arg(path));
        dlclose(handle);
        return nullptr;
    }
    // The returned pointer refers to the entry held in libraries_, which unloadUnused may later
    // erase.
    return &libraries_.insert(path, library).value();
}

void* ComponentLoader::classObject(const QString& className, const char* interfaceName, QString* error) {
    const QString path = libraryFor(className);
    if (path.isEmpty()) {
        setError(error, QStringLiteral("no library serves the class %1").arg(className));
        return nullptr;
    }
    const LoadedLibrary* library = load(path, error);
    if (library == nullptr) {
        return nullptr;
    }
    void* object = nullptr;
    const int result = library->getClassObject(className.toUtf8().constData(), interfaceName, &object);
    // A success code with a null object also counts as a failure and takes the default reason,
    // giving for example "DllGetClassObject failed (0)".
    if (result != kOk || object == nullptr) {
        QString reason;
        switch (result) {
        case kClassNotAvailable:
            reason = QStringLiteral("the library does not serve this class");
            break;
        case kNoInterface:
            reason =
                QStringLiteral("the class does not offer the interface %1").arg(QLatin1String(interfaceName));
            break;
        default:
            reason = QStringLiteral("DllGetClassObject failed (%1)").arg(result);
        }
        setError(error, QStringLiteral("cannot get the class %1 from %2: %3").arg(className, path, reason));
        return nullptr;
    }
    return object;
}

IControl* ComponentLoader::createControl(const QString& className, IAmbientHost* host, QWidget* parent,
                                         QString* error) {
    // The object asked for under kClassFactoryInterface is taken to be an IClassFactory; the cast
    // checks nothing.
    auto* factory = static_cast<IClassFactory*>(classObject(className, kClassFactoryInterface, error));
    if (factory == nullptr) {
        return nullptr;
    }
    IControl* control = factory->CreateInstance(host, parent);
    if (control == nullptr) {
        setError(error, QStringLiteral("the class %1 could not create an instance").arg(className));
    }
    return control;
}

int ComponentLoader::unloadUnused() {
    for (auto it = libraries_.begin(); it != libraries_.end();) {
        // A library that answers kFalse still holds objects and stays loaded; erase returns the
        // next position, so the loop goes on without touching the removed entry.
        if (it->canUnloadNow() == kOk) {
            dlclose(it->handle);
            it = libraries_.erase(it);
        } else {
            ++it;
        }
    }
    return int(libraries_.size());
}

} // namespace varnok::platform
