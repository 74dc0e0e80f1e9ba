#pragma once
// The component server inside the control library: the table of classes that DllGetClassObject hands out,
// and the count of live objects that DllCanUnloadNow answers from.
//
// A file that implements a creatable class adds it to the table with a static ClassRegistration, so the
// entry points themselves know no class:
//
//     MyFactory factory;
//     const platform::ClassRegistration registration("Varnok.MyClass", "IMyFactory", &factory);
//
// DllGetClassObject(name, interface, &p) gives kOk and the factory object for a registered name and the
// interface it was registered with, kNoInterface for another interface, kClassNotAvailable for another name.
// DllRegisterServer enters every registered class with this library's path in the component registry
// (platform/component_registry.h); DllUnregisterServer removes those entries again.

#include <QStringList>

namespace varnok::platform {

// Adds a class to the library's table; a second registration of the same name replaces the first.
// `factory` must live as long as the library (a static object).
void registerClass(const char* className, const char* interfaceName, void* factory);

// The names of all registered classes.
QStringList registeredClassNames();

// Registers at static initialisation.
class ClassRegistration {
public:
    ClassRegistration(const char* className, const char* interfaceName, void* factory) {
        registerClass(className, interfaceName, factory);
    }
};

// The library's objects that a host still holds. A class counts its objects by holding a LiveObject member;
// while the count is above 0 the library must stay loaded.
int liveObjectCount();

class LiveObject {
public:
    LiveObject();
    ~LiveObject();
    LiveObject(const LiveObject&) = delete;
    LiveObject& operator=(const LiveObject&) = delete;
};

// The absolute path of this library file as the loader found it.
QString thisLibraryPath();

} // namespace varnok::platform
