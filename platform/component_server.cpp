/*
 * Holds this library's class table and live-object counter and exposes them to a host through four
 * C entry points. Static ClassRegistration objects fill the table through registerClass before any
 * entry point is called. DllGetClassObject looks up a class name in that table. DllCanUnloadNow
 * reads the counter that LiveObject constructors and destructors move. DllRegisterServer and
 * DllUnregisterServer pass every table name, together with this library's own path found through
 * dladdr, to the component registry file.
 */
#include "platform/component_server.h"

#include "platform/com.h"
#include "platform/component_registry.h"

#include <varnok/control_export.h>

#include <QFileInfo>
#include <atomic>
#include <cstring>
#include <dlfcn.h>
#include <type_traits>
#include <vector>

namespace varnok::platform {

namespace {

// One table row. The pointers are stored as given, so both strings and the factory must stay valid
// for as long as the table is used.
struct ClassEntry {
    const char* className;
    const char* interfaceName;
    void* factory;
};

// A function-local table, so registrations from any file's static initialisers find it constructed.
std::vector<ClassEntry>& classTable() {
    static std::vector<ClassEntry> table;
    return table;
}

// Atomic, so LiveObject constructors and destructors running on different threads cannot lose an
// increment or a decrement.
std::atomic<int> liveObjects{0};

// An object of this library, for dladdr.
const char libraryAnchor = 0;

} // namespace

// A linear strcmp search. A name that is already present is overwritten in place, so the table
// keeps one row per class name at its first position.
void registerClass(const char* className, const char* interfaceName, void* factory) {
    for (ClassEntry& entry : classTable()) {
        if (std::strcmp(entry.className, className) == 0) {
            entry = {className, interfaceName, factory};
            return;
        }
    }
    classTable().push_back({className, interfaceName, factory});
}

QStringList registeredClassNames() {
    QStringList names;
    for (const ClassEntry& entry : classTable()) {
        names << QString::fromUtf8(entry.className);
    }
    return names;
}

int liveObjectCount() {
    return liveObjects.load();
}

LiveObject::LiveObject() {
    ++liveObjects;
}

LiveObject::~LiveObject() {
    --liveObjects;
}

QString thisLibraryPath() {
    Dl_info info{};
    // Asking dladdr about an object defined in this library yields the file the loader mapped it
    // from. A failure or a missing file name gives an empty path, which the register entry points
    // turn into kFail.
    if (dladdr(&libraryAnchor, &info) == 0 || info.dli_fname == nullptr) {
        return {};
    }
    return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absoluteFilePath();
}

} // namespace varnok::platform

using namespace varnok::platform;

extern "C" {

VARNOK_CONTROL_EXPORT int DllGetClassObject(const char* className, const char* interfaceName,
                                            void** factory) {
    // Without an out-pointer nothing can be reported. From here on, every failing path leaves
    // *factory null.
    if (factory == nullptr) {
        return kFail;
    }
    *factory = nullptr;
    if (className == nullptr || interfaceName == nullptr) {
        return kFail;
    }
    for (const ClassEntry& entry : classTable()) {
        if (std::strcmp(entry.className, className) == 0) {
            // The class name matched, but only the interface recorded at registration is served.
            // This lets a caller tell a wrong interface apart from an unknown class.
            if (std::strcmp(entry.interfaceName, interfaceName) != 0) {
                return kNoInterface;
            }
            *factory = entry.factory;
            return kOk;
        }
    }
    return kClassNotAvailable;
}

VARNOK_CONTROL_EXPORT int DllCanUnloadNow() {
    // While any LiveObject exists the answer is kFalse: a count of 2 gives kFalse and a count of 0
    // gives kOk.
    return liveObjectCount() > 0 ? kFalse : kOk;
}

VARNOK_CONTROL_EXPORT int DllRegisterServer() {
    const QString library = thisLibraryPath();
    if (library.isEmpty()) {
        return kFail;
    }
    // No error pointer is passed, so the registry's failure text is dropped and the host only sees
    // kFail.
    return registerComponents(componentRegistryPath(), registeredClassNames(), library) ? kOk : kFail;
}

VARNOK_CONTROL_EXPORT int DllUnregisterServer() {
    const QString library = thisLibraryPath();
    if (library.isEmpty()) {
        return kFail;
    }
    return unregisterComponents(componentRegistryPath(), registeredClassNames(), library) ? kOk : kFail;
}

} // extern "C"

// The entry points match the types a host looks them up as.
static_assert(std::is_same_v<decltype(&DllGetClassObject), DllGetClassObjectFn>);
static_assert(std::is_same_v<decltype(&DllCanUnloadNow), DllCanUnloadNowFn>);
static_assert(std::is_same_v<decltype(&DllRegisterServer), DllRegisterServerFn>);
static_assert(std::is_same_v<decltype(&DllUnregisterServer), DllUnregisterServerFn>);
