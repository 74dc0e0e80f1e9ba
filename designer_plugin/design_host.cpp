/*
 * Builds one ProgramHost on first call and hands that same instance to every caller.
 */
#include "designer_plugin/design_host.h"

#include "platform/program_host.h"

namespace varnok::designer_plugin {

platform::IAmbientHost& designTimeHost() {
    static platform::ProgramHost host(QString(), false);
    return host;
}

} // namespace varnok::designer_plugin
