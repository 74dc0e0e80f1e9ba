// A resolver for the gateway's tests, preloaded into it (LD_PRELOAD): names ending in ".test" are 127.0.0.1,
// and those starting with "slow-" only after VARNOK_LOOKUP_DELAY_MS milliseconds (3000 unless set), as a
// resolver that hangs would give them. Every other name goes to the C library as usual.

#include <dlfcn.h>
#include <netdb.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

extern "C" __attribute__((visibility("default"))) int getaddrinfo(const char* node, const char* service,
                                                                  const addrinfo* hints, addrinfo** result) {
    using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static const Lookup next = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
    const std::size_t length = node ? std::strlen(node) : 0;
    if (length > 5 && std::strcmp(node + length - 5, ".test") == 0) {
        if (std::strncmp(node, "slow-", 5) == 0) {
            const char* delay = std::getenv("VARNOK_LOOKUP_DELAY_MS");
            const long ms = delay ? std::atol(delay) : 3000;
            timespec left{ms / 1000, (ms % 1000) * 1000000};
            while (nanosleep(&left, &left) != 0) {
            }
        }
        node = "127.0.0.1";
    }
    return next(node, service, hints, result);
}
