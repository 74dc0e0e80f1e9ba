# Writes the status page into a C++ source file as a raw string literal: cmake -DIN=page.html -DOUT=page.cpp -P
file(READ ${IN} page)
string(FIND "${page}" ")page\"" clash)
if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${IN} holds the raw string's closing delimiter")
endif()
file(WRITE ${OUT} "// Generated from status_page.html at build time.\n#include \"gateway/status_page.h\"\n\n"
                  "namespace varnok::gateway {\n\nQByteArray statusPage() {\n"
                  "    return QByteArrayLiteral(R\"page(${page})page\");\n}\n\n} // namespace varnok::gateway\n")
