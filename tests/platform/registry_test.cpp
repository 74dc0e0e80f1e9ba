// The component registry file, where it lives, how a host finds a class's library in it, and the ambient
// host of a program.
#include "platform/component_loader.h"
#include "platform/component_registry.h"
#include "platform/program_host.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <dlfcn.h>
#include <gtest/gtest.h>

using namespace varnok::platform;

namespace {

QByteArray contentOf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

void writeFile(const QString& path, const QByteArray& content) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
}

// Sets an environment variable for the life of the object and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const QByteArray* value)
        : name_(name), had_(qEnvironmentVariableIsSet(name)) {
        old_ = qgetenv(name);
        if (value) {
            qputenv(name, *value);
        } else {
            qunsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (had_) {
            qputenv(name_, old_);
        } else {
            qunsetenv(name_);
        }
    }

private:
    const char* name_;
    bool had_;
    QByteArray old_;
};

} // namespace

TEST(ComponentRegistry, LocationFollowsTheEnvironment) {
    const QByteArray explicitPath = "/somewhere/reg.txt";
    const QByteArray config = "/config/home";
    const QByteArray relative = "relative/config";
    {
        ScopedEnv reg("VARNOK_REGISTRY", &explicitPath);
        ScopedEnv xdg("XDG_CONFIG_HOME", &config);
        EXPECT_EQ(componentRegistryPath(), "/somewhere/reg.txt");
    }
    {
        ScopedEnv reg("VARNOK_REGISTRY", nullptr);
        ScopedEnv xdg("XDG_CONFIG_HOME", &config);
        EXPECT_EQ(componentRegistryPath(), "/config/home/varnok/components.reg");
    }
    {
        ScopedEnv reg("VARNOK_REGISTRY", nullptr);
        ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
        EXPECT_EQ(componentRegistryPath(), QDir::homePath() + "/.config/varnok/components.reg");
    }
    {
        // A relative XDG_CONFIG_HOME is invalid and ignored, as the base directory rules say.
        ScopedEnv reg("VARNOK_REGISTRY", nullptr);
        ScopedEnv xdg("XDG_CONFIG_HOME", &relative);
        EXPECT_EQ(componentRegistryPath(), QDir::homePath() + "/.config/varnok/components.reg");
    }
}

TEST(ComponentRegistry, RegisterAndUnregisterKeepEveryOtherLine) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The folder is created when needed.
    const QString path = dir.filePath("sub/folder/components.reg");
    EXPECT_TRUE(readComponentRegistry(path).isEmpty());
    EXPECT_TRUE(unregisterComponents(path, {"A.B"}, "/lib/a.so")); // no file: nothing to do
    EXPECT_FALSE(QFile::exists(path));

    ASSERT_TRUE(registerComponents(path, {"Varnok.Idec_driver", "Varnok.ONCPort"}, "/build/libVarnok.so.1"));
    EXPECT_EQ(contentOf(path),
              "Varnok.Idec_driver=/build/libVarnok.so.1\nVarnok.ONCPort=/build/libVarnok.so.1\n");

    writeFile(path, "# mine\nOther=/x/y=z.so\r\n\nnot an entry\nVarnok.Idec_driver=/old/libVarnok.so.1\n");
    EXPECT_EQ(readComponentRegistry(path).value("Other"), "/x/y=z.so"); // the path is all after the first "="
    EXPECT_EQ(registeredLibrary(path, "Varnok.Idec_driver"), "/old/libVarnok.so.1");
    EXPECT_EQ(readComponentRegistry(path).size(), 2);

    // A new registration replaces the class's entry, keeps the rest.
    ASSERT_TRUE(registerComponents(path, {"Varnok.Idec_driver"}, "/new dir/libVarnok.so.1"));
    EXPECT_EQ(contentOf(path),
              "# mine\nOther=/x/y=z.so\r\n\nnot an entry\nVarnok.Idec_driver=/new dir/libVarnok.so.1\n");

    // Unregistering another library's copy leaves the entry alone; this library's goes.
    ASSERT_TRUE(unregisterComponents(path, {"Varnok.Idec_driver"}, "/old/libVarnok.so.1"));
    EXPECT_EQ(registeredLibrary(path, "Varnok.Idec_driver"), "/new dir/libVarnok.so.1");
    ASSERT_TRUE(unregisterComponents(path, {"Varnok.Idec_driver"}, "/new dir/libVarnok.so.1"));
    EXPECT_EQ(contentOf(path), "# mine\nOther=/x/y=z.so\r\n\nnot an entry\n");
}

TEST(ComponentRegistry, RefusesWhatOneLineCannotHold) {
    QTemporaryDir dir;
    const QString path = dir.filePath("components.reg");
    QString error;
    EXPECT_FALSE(registerComponents(path, {"Bad=Name"}, "/lib.so", &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(registerComponents(path, {"Name"}, "/lib\n.so"));
    EXPECT_FALSE(registerComponents(path, {"#Name"}, "/lib.so"));
    EXPECT_FALSE(registerComponents(path, {" Name"}, "/lib.so"));
    EXPECT_FALSE(registerComponents(path, {"Name"}, ""));
    EXPECT_FALSE(QFile::exists(path));
    // A registry that cannot be written is an error, not a silent success.
    writeFile(dir.filePath("file"), "x");
    EXPECT_FALSE(registerComponents(dir.filePath("file/components.reg"), {"Name"}, "/lib.so", &error));
    EXPECT_FALSE(error.isEmpty());
}

TEST(ComponentLoader, FindsTheRegisteredLibraryElseTheOneNextToTheProgram) {
    QTemporaryDir dir;
    const QString registry = dir.filePath("components.reg");
    const QString besideProgram = QCoreApplication::applicationDirPath() + "/libVarnok.so.1";
    ASSERT_TRUE(QFile::exists(besideProgram)) << "the tests run from the build's bin folder";
    ComponentLoader loader(registry);
    EXPECT_EQ(loader.libraryFor("Varnok.Idec_driver"), besideProgram);

    const QString other = dir.filePath("libOther.so");
    writeFile(other, "not really a library");
    ASSERT_TRUE(registerComponents(registry, {"Varnok.Idec_driver"}, other));
    EXPECT_EQ(loader.libraryFor("Varnok.Idec_driver"), other);
    // It is tried, and its failure is reported rather than hidden.
    QString error;
    EXPECT_EQ(loader.createControl("Varnok.Idec_driver", nullptr, nullptr, &error), nullptr);
    EXPECT_TRUE(error.startsWith("cannot load " + other)) << error.toStdString();
    EXPECT_EQ(loader.loadedCount(), 0);

    // An entry whose file is gone falls back to the program's folder.
    QFile::remove(other);
    EXPECT_EQ(loader.libraryFor("Varnok.Idec_driver"), besideProgram);
}

TEST(ComponentLoader, RefusesALibraryWithoutTheEntryPoints) {
    // A real shared library that is no component server: Qt's core library.
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&qVersion), &info), 0);
    ComponentLoader loader(QStringLiteral("/nonexistent/components.reg"));
    QString error;
    EXPECT_EQ(loader.load(QString::fromLocal8Bit(info.dli_fname), &error), nullptr);
    EXPECT_TRUE(error.contains("not a component library")) << error.toStdString();
    EXPECT_EQ(loader.load(QStringLiteral("/nonexistent/libVarnok.so.1"), &error), nullptr);
    EXPECT_TRUE(error.startsWith("cannot load /nonexistent/libVarnok.so.1")) << error.toStdString();
    EXPECT_EQ(loader.loadedCount(), 0);
}

TEST(ProgramHost, AnswersAndPassesNotificationsOn) {
    ProgramHost host(QStringLiteral("Idec_driver1"));
    EXPECT_EQ(host.UserMode(), std::optional<bool>(true));
    EXPECT_EQ(host.DisplayName(), "Idec_driver1");
    host.PropertyChanged(QStringLiteral("Caption")); // no handler: nothing happens

    QStringList changes;
    host.setPropertyChangedHandler([&](const QString& name) { changes << name; });
    host.setUserMode(false);
    host.setDisplayName(QStringLiteral("Idec_driver2"));
    host.PropertyChanged(QStringLiteral("Caption"));
    host.PropertyChanged(QStringLiteral("BeepEnabled"));
    EXPECT_EQ(changes, (QStringList{"Caption", "BeepEnabled"}));
    EXPECT_EQ(host.UserMode(), std::optional<bool>(false));
    EXPECT_EQ(host.DisplayName(), "Idec_driver2");
    host.setUserMode(std::nullopt);
    EXPECT_FALSE(host.UserMode().has_value());
}
