#pragma once
// `varnok monitor`: listens to a line that someone else drives and shows every exchange it hears.

#include <QStringList>

namespace varnok::cli {

// Parses the arguments (the program name first, then "monitor"), listens until told to stop, and returns
// the exit code.
int runMonitor(const QStringList& arguments);

} // namespace varnok::cli
