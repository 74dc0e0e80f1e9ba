// What the shared libraries show the dynamic linker: their names (sonames), the libraries they need, and
// every dynamic symbol they define. Each library exports the classes and functions of its public headers
// (<varnok/client.h>, <varnok/idec_driver.h>) and, for the control library, the four entry points; a frame
// helper, the serial component or a page that leaked out would fail here. The type information of the error
// both libraries throw (<varnok/varnok_error.h>) is exported, so that a program catches it by its type.

#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cxxabi.h>
#include <memory>

namespace {

struct DynamicSymbol {
    QString name;    // demangled, without its version
    QString version; // the version node after "@" or "@@"
    QChar type;      // nm's letter: T code, D data, V weak object, A version node, ...
};

QString Demangle(const QString& mangled) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> text(
        abi::__cxa_demangle(mangled.toLatin1().constData(), nullptr, nullptr, &status), std::free);
    return status == 0 ? QString::fromLatin1(text.get()) : mangled;
}

QString Run(const QString& program, const QStringList& args) {
    QProcess process;
    process.start(program, args);
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        ADD_FAILURE() << program.toStdString() << " " << args.join(' ').toStdString()
                      << " failed: " << process.readAllStandardError().toStdString();
        return {};
    }
    return QString::fromLocal8Bit(process.readAllStandardOutput());
}

// Every symbol that the library defines in its dynamic symbol table.
std::vector<DynamicSymbol> DefinedSymbols(const char* library) {
    std::vector<DynamicSymbol> symbols;
    const QString out =
        Run(QStringLiteral("nm"), {QStringLiteral("-D"), QStringLiteral("--defined-only"),
                                   QStringLiteral("--format=posix"), QString::fromLocal8Bit(library)});
    for (const QString& line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList fields = line.split(QLatin1Char(' '));
        if (fields.size() < 2) {
            ADD_FAILURE() << "unexpected nm line: " << line.toStdString();
            continue;
        }
        QString name = fields[0];
        QString version;
        const int at = name.indexOf(QLatin1Char('@'));
        if (at >= 0) {
            version = name.mid(at).remove(QLatin1Char('@'));
            name.truncate(at);
        }
        symbols.push_back({Demangle(name), version, fields[1].at(0)});
    }
    return symbols;
}

// The values of one kind of entry of the dynamic section ("NEEDED", "SONAME").
QStringList DynamicEntries(const char* library, const char* kind) {
    QStringList values;
    const QString out =
        Run(QStringLiteral("readelf"), {QStringLiteral("-d"), QString::fromLocal8Bit(library)});
    const QRegularExpression entry(QStringLiteral(R"(\(%1\)\s+.*\[(.+)\])").arg(QLatin1String(kind)));
    for (const QString& line : out.split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch match = entry.match(line);
        if (match.hasMatch()) {
            values << match.captured(1);
        }
    }
    return values;
}

// Checks that every defined symbol is either the library's version node or matches `allowed`, and carries
// that version; returns the names, for the caller's checks of what must be there.
QStringList CheckedExports(const char* library, const QString& versionNode,
                           const QRegularExpression& allowed) {
    QStringList names;
    const std::vector<DynamicSymbol> symbols = DefinedSymbols(library);
    for (const DynamicSymbol& symbol : symbols) {
        if (symbol.type == QLatin1Char('A')) {
            EXPECT_EQ(symbol.name, versionNode) << "an absolute symbol that is not the version node";
            continue;
        }
        EXPECT_TRUE(allowed.match(symbol.name).hasMatch())
            << "exported but not public: " << symbol.name.toStdString();
        EXPECT_EQ(symbol.version, versionNode) << symbol.name.toStdString();
        names << symbol.name;
    }
    return names;
}

TEST(ExportedSymbols, ClientLibraryExportsItsPublicClassesOnly) {
    const QRegularExpression allowed(QStringLiteral(
        R"(^(varnok::(Client|Reply)::.+|(typeinfo|typeinfo name|vtable) for varnok::(Client|Reply|VarnokError))$)"));
    const QStringList names =
        CheckedExports(VARNOK_CLIENT_LIBRARY, QStringLiteral("VARNOK_CLIENT_1"), allowed);
    for (const char* expected :
         {"varnok::Client::Client(QObject*)", "varnok::Client::read(int, QString const&, int, int)",
          "varnok::Client::write(int, QString const&, int, QList<int> const&)",
          "varnok::Client::deviceForPortName(QString const&)", "varnok::Client::staticMetaObject",
          "varnok::Client::stateChanged(varnok::Client::State)", "varnok::Reply::staticMetaObject",
          "varnok::Reply::finished()", "varnok::Reply::values() const", "vtable for varnok::Client",
          "typeinfo for varnok::Reply"}) {
        EXPECT_TRUE(names.contains(QString::fromLatin1(expected))) << "not exported: " << expected;
    }
}

TEST(ExportedSymbols, ClientLibraryIsSonameOneOnQtCoreAndSerialPortOnly) {
    EXPECT_EQ(DynamicEntries(VARNOK_CLIENT_LIBRARY, "SONAME"),
              QStringList{QStringLiteral("libVarnokClient.so.1")});
    const QStringList needed = DynamicEntries(VARNOK_CLIENT_LIBRARY, "NEEDED");
    EXPECT_TRUE(needed.contains(QStringLiteral("libQt6Core.so.6"))) << needed.join(' ').toStdString();
    EXPECT_TRUE(needed.contains(QStringLiteral("libQt6SerialPort.so.6"))) << needed.join(' ').toStdString();
    for (const QString& library : needed) {
        EXPECT_FALSE(library.startsWith(QLatin1String("libQt6")) &&
                     library != QLatin1String("libQt6Core.so.6") &&
                     library != QLatin1String("libQt6SerialPort.so.6"))
            << "the client needs " << library.toStdString();
    }
}

TEST(ExportedSymbols, ControlLibraryExportsTheEntryPointsAndTheControlOnly) {
    // The control's class of <varnok/idec_driver.h>, with what is declared inside it.
    const QRegularExpression allowed(QStringLiteral(
        R"(^(Dll(GetClassObject|CanUnloadNow|RegisterServer|UnregisterServer)|)"
        R"(varnok::Idec_driver::.+|(typeinfo|typeinfo name|vtable) for varnok::Idec_driver(::\w+)?|)"
        R"((typeinfo|typeinfo name|vtable) for varnok::VarnokError)$)"));
    const QStringList names = CheckedExports(VARNOK_CONTROL_LIBRARY, QStringLiteral("VARNOK_1"), allowed);
    for (const char* expected :
         {"DllGetClassObject", "DllCanUnloadNow", "DllRegisterServer", "DllUnregisterServer",
          "varnok::Idec_driver::Idec_driver(QWidget*)", "varnok::Idec_driver::staticMetaObject",
          "varnok::Idec_driver::IdecRead(QString&, QString&, QString&, QString&, QString&)",
          "varnok::Idec_driver::replyIdecRead(QString const&, QString const&, QString const&, QString "
          "const&, "
          "QString const&)",
          "varnok::Idec_driver::CommPort() const", "vtable for varnok::Idec_driver",
          "typeinfo for varnok::VarnokError"}) {
        EXPECT_TRUE(names.contains(QString::fromLatin1(expected))) << "not exported: " << expected;
    }
    EXPECT_EQ(DynamicEntries(VARNOK_CONTROL_LIBRARY, "SONAME"),
              QStringList{QStringLiteral("libVarnok.so.1")});
}

} // namespace
