// The README's source-tree table held to the code: every room of the libraries and programs includes only
// itself and the rooms its row says it builds on, those rooms stand above it in the table, and it says which
// library or program it goes into. A public header <varnok/X> counts as the room whose CMakeLists.txt names
// it first in the table's order (the core's error type is the core's, though the control installs it).

#include "program_run.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <gtest/gtest.h>

using namespace varnok::test;

namespace {

struct Row {
    QStringList rooms;      // the folders of the first column, without the slash
    QSet<QString> buildsOn; // the rooms named in "Builds on"
    QString goesInto;
    int index = 0;
};

// The rows of the table under "## The source tree".
std::vector<Row> sourceTreeRows() {
    const QString readme = sourceText(QStringLiteral("README.md"));
    const qsizetype start = readme.indexOf(QLatin1String("## The source tree"));
    const qsizetype end = readme.indexOf(QLatin1String("\n## "), start + 1);
    std::vector<Row> rows;
    static const QRegularExpression folder(QStringLiteral("`([a-z_/]+)/`"));
    static const QRegularExpression word(QStringLiteral("[a-z_]+"));
    for (const QString& line : readme.mid(start, end - start).split(QLatin1Char('\n'))) {
        const QStringList cells = line.split(QLatin1Char('|'));
        if (cells.size() < 6 || !cells[1].contains(QLatin1Char('`'))) {
            continue;
        }
        Row row;
        row.index = static_cast<int>(rows.size());
        for (auto it = folder.globalMatch(cells[1]); it.hasNext();) {
            row.rooms << it.next().captured(1);
        }
        for (auto it = word.globalMatch(cells[3]); it.hasNext();) {
            row.buildsOn << it.next().captured(0);
        }
        row.goesInto = cells[4].trimmed();
        rows.push_back(row);
    }
    return rows;
}

// The rooms a folder's sources include: "room/..." and, through its owner, <varnok/...>.
QSet<QString> includedRooms(const QString& room, const QHash<QString, QString>& publicOwner,
                            const QSet<QString>& rooms) {
    QSet<QString> out;
    static const QRegularExpression local(QStringLiteral(R"(#include\s+"([a-z_]+)/)"));
    static const QRegularExpression published(QStringLiteral(R"(#include\s+<varnok/([a-z_]+\.h)>)"));
    QDirIterator files(sourcePath(room), {QStringLiteral("*.h"), QStringLiteral("*.cpp")}, QDir::Files,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString text = sourceText(QDir(sourcePath(QString())).relativeFilePath(files.next()));
        for (auto it = local.globalMatch(text); it.hasNext();) {
            const QString included = it.next().captured(1);
            if (rooms.contains(included)) {
                out << included;
            }
        }
        for (auto it = published.globalMatch(text); it.hasNext();) {
            const QString owner = publicOwner.value(it.next().captured(1));
            if (!owner.isEmpty()) {
                out << owner;
            }
        }
    }
    out.remove(room);
    return out;
}

TEST(SourceTree, EveryRoomBuildsOnlyOnTheRoomsItsRowNamesAndThoseStandAboveIt) {
    const std::vector<Row> rows = sourceTreeRows();
    ASSERT_GE(rows.size(), 10u) << "no source-tree table in README.md";
    QSet<QString> rooms;
    QHash<QString, int> rowOf;
    for (const Row& row : rows) {
        for (const QString& room : row.rooms) {
            rooms << room;
            rowOf.insert(room, row.index);
        }
    }
    // Each public header belongs to the first room, in the table's order, whose build names it.
    QHash<QString, QString> publicOwner;
    for (const Row& row : rows) {
        for (const QString& room : row.rooms) {
            const QString cmake = sourceText(room + QStringLiteral("/CMakeLists.txt"));
            static const QRegularExpression header(QStringLiteral(R"(include/varnok/([a-z_]+\.h))"));
            for (auto it = header.globalMatch(cmake); it.hasNext();) {
                const QString name = it.next().captured(1);
                // Headers the build generates (version, export macros) belong to no room.
                if (!publicOwner.contains(name) &&
                    QFileInfo::exists(sourcePath(QStringLiteral("include/varnok/") + name))) {
                    publicOwner.insert(name, room);
                }
            }
        }
    }
    ASSERT_EQ(publicOwner.value(QStringLiteral("client.h")), QStringLiteral("client"));
    ASSERT_EQ(publicOwner.value(QStringLiteral("idec_driver.h")), QStringLiteral("control"));

    int checked = 0;
    for (const Row& row : rows) {
        for (const QString& room : row.rooms) {
            if (row.buildsOn.isEmpty() ||
                !QFileInfo::exists(sourcePath(room + QStringLiteral("/CMakeLists.txt")))) {
                continue; // no code of a library or program (the tests, benchmarks and fuzzers use any room)
            }
            ++checked;
            EXPECT_FALSE(row.goesInto.isEmpty()) << room.toStdString() << "/ does not say where it goes";
            for (const QString& used : includedRooms(room, publicOwner, rooms)) {
                EXPECT_TRUE(row.buildsOn.contains(used))
                    << room.toStdString() << "/ includes " << used.toStdString()
                    << "/, which its row does not name";
            }
            for (const QString& below : row.buildsOn) {
                if (rowOf.contains(below) && !row.rooms.contains(below)) {
                    EXPECT_LT(rowOf.value(below), row.index)
                        << room.toStdString() << "/ builds on " << below.toStdString()
                        << "/, which does not stand above it";
                }
            }
        }
    }
    EXPECT_GE(checked, 10);
}

} // namespace
