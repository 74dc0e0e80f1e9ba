// A program on the installed control library, linked with it: asks the library's entry point for the class
// object of the control, and whether the library holds live objects (it holds none).
//   control_entry
// Exits 0 when both answer as they should, 1 otherwise.

#include <cstdio>

extern "C" int DllGetClassObject(const char* className, const char* interfaceName, void** factory);
extern "C" int DllCanUnloadNow();

int main() {
    void* factory = nullptr;
    const int got = DllGetClassObject("Varnok.Idec_driver", "IClassFactory", &factory);
    const int unload = DllCanUnloadNow();
    std::printf("DllGetClassObject %d, DllCanUnloadNow %d\n", got, unload);
    return got == 0 && factory != nullptr && unload == 0 ? 0 : 1;
}
