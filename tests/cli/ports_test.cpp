// The stable names the ports command shows: the links of a by-id folder and the devices they lead to.

#include "cli/ports.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace varnok::cli;

namespace {

// Links are made B2 first and A1 second, yet the results come back A1 then B2, so the list is
// expected in order of link name, not in the order the links were made.
TEST(CliPorts, StableNamesAreTheLinksWithTheDevicesTheyLeadTo) {
    QTemporaryDir devices;
    QTemporaryDir byId;
    ASSERT_TRUE(devices.isValid() && byId.isValid());
    for (const char* name : {"ttyUSB0", "ttyUSB1"}) {
        QFile device(devices.filePath(QLatin1String(name)));
        ASSERT_TRUE(device.open(QIODevice::WriteOnly));
    }
    ASSERT_TRUE(QFile::link(devices.filePath(QStringLiteral("ttyUSB1")),
                            byId.filePath(QStringLiteral("usb-Maker_Adapter_B2-if00-port0"))));
    ASSERT_TRUE(QFile::link(devices.filePath(QStringLiteral("ttyUSB0")),
                            byId.filePath(QStringLiteral("usb-Maker_Adapter_A1-if00-port0"))));
    // A link to nothing and a plain file are no stable names.
    ASSERT_TRUE(
        QFile::link(devices.filePath(QStringLiteral("gone")), byId.filePath(QStringLiteral("usb-Gone"))));
    QFile plain(byId.filePath(QStringLiteral("notes")));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));

    // The dangling usb-Gone link and the plain notes file are both left out, so only the two links
    // that lead to existing files count.
    const QList<StableName> names = stableNames(byId.path());
    ASSERT_EQ(names.size(), 2);
    // The device side is compared with the canonical path because the temporary folder's own path
    // may pass through a symbolic link; the link side stays as built from byId.
    const QString canonical = QDir(devices.path()).canonicalPath();
    EXPECT_EQ(names[0].link, byId.filePath(QStringLiteral("usb-Maker_Adapter_A1-if00-port0")));
    EXPECT_EQ(names[0].device, canonical + QStringLiteral("/ttyUSB0"));
    EXPECT_EQ(names[1].link, byId.filePath(QStringLiteral("usb-Maker_Adapter_B2-if00-port0")));
    EXPECT_EQ(names[1].device, canonical + QStringLiteral("/ttyUSB1"));

    // A folder that does not exist gives an empty list, not an error.
    EXPECT_TRUE(stableNames(byId.filePath(QStringLiteral("no-such-folder"))).isEmpty());
}

} // namespace
