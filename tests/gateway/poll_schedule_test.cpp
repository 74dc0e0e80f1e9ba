// The poll schedule of one line, on a simulated clock: each read takes as long as a scripted line says, and
// the schedule is asked again whenever the line is free or its wake-up time comes.

#include "gateway/poll_schedule.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

using namespace varnok::gateway;

namespace {

using Status = PollSchedule::Status;

struct Served {
    ScheduledRead read;
    qint64 endMs = 0;
    bool answered = false;
};

// The line: how long a read takes and whether the device answers.
struct Outcome {
    qint64 durationMs = 30;
    bool answered = true;
};

// Runs the schedule from `fromMs` to `untilMs` against a scripted line, one read at a time as the gateway
// makes them, and returns every read in order.
std::vector<Served> run(PollSchedule& schedule, qint64 untilMs,
                        const std::function<Outcome(const ScheduledRead&)>& line, qint64 fromMs = 0,
                        std::vector<std::pair<int, Status>>* changes = nullptr) {
    std::vector<Served> served;
    qint64 now = fromMs;
    while (now < untilMs) {
        qint64 wake = -1;
        const std::optional<ScheduledRead> read = schedule.next(now, &wake);
        if (!read) {
            EXPECT_GT(wake, now) << "nothing to do now, so the wake-up must lie ahead";
            if (wake < 0) {
                break;
            }
            now = wake;
            continue;
        }
        EXPECT_EQ(read->startMs, now);
        const Outcome outcome = line(*read);
        now += outcome.durationMs;
        const std::optional<Status> changed = schedule.finished(*read, outcome.answered, now);
        if (changed && changes) {
            changes->emplace_back(read->device, *changed);
        }
        served.push_back({*read, now, outcome.answered});
    }
    return served;
}

Outcome quick(const ScheduledRead&) {
    return {};
}

// Starts of the reads that served a group.
std::vector<qint64> startsOf(const std::vector<Served>& served, int group) {
    std::vector<qint64> out;
    for (const Served& s : served) {
        if (s.read.groups.contains(group)) {
            out.push_back(s.read.startMs);
        }
    }
    return out;
}

// Checks that no two polls of the group started less than its interval apart; returns how many there were.
std::size_t expectFloor(const std::vector<Served>& served, int group, int intervalMs) {
    const std::vector<qint64> starts = startsOf(served, group);
    for (std::size_t i = 1; i < starts.size(); ++i) {
        EXPECT_GE(starts[i] - starts[i - 1], intervalMs) << "group " << group << " polled too soon";
    }
    return starts.size();
}

TEST(PollSchedule, AnIntervalIsAFloorAndALateGroupIsPolledOnce) {
    PollSchedule schedule(1, 3, {{0, QStringLiteral("D"), 10, 10, 100}});
    qint64 wake = -1;
    ASSERT_TRUE(schedule.next(0, &wake).has_value());
    ScheduledRead read = *schedule.next(0);
    schedule.finished(read, true, 30);
    EXPECT_FALSE(schedule.next(30, &wake).has_value());
    EXPECT_EQ(wake, 100);
    EXPECT_FALSE(schedule.next(99).has_value());

    // Asked much later (the line was busy): one read, and the next one an interval after it, no burst.
    read = *schedule.next(550);
    schedule.finished(read, true, 580);
    EXPECT_FALSE(schedule.next(580, &wake).has_value());
    EXPECT_EQ(wake, 650);
}

TEST(PollSchedule, GroupsOfManyDevicesShareTheLineFairlyAndIntervalsHold) {
    // Three devices; the line can do 33 reads a second, they ask for 10 + 10 + 5 + 50 (saturated by the
    // last).
    const QList<ScheduledGroup> groups = {{0, QStringLiteral("D"), 0, 10, 100},
                                          {1, QStringLiteral("D"), 0, 10, 100},
                                          {2, QStringLiteral("D"), 0, 10, 200},
                                          {2, QStringLiteral("W"), 0, 10, 0}};
    PollSchedule schedule(3, 3, groups);
    const std::vector<Served> served = run(schedule, 10000, quick);
    for (int g = 0; g < groups.size(); ++g) {
        EXPECT_GT(expectFloor(served, g, groups[g].intervalMs), 10u) << "group " << g << " starves";
    }
    // The groups with an interval keep close to their rates although the last one wants the whole line: each
    // waits at most for the reads already due before it (here two, 60 ms).
    EXPECT_GE(startsOf(served, 0).size(), 10000u / 160);
    EXPECT_GE(startsOf(served, 1).size(), 10000u / 160);
    EXPECT_GE(startsOf(served, 2).size(), 10000u / 260);
}

TEST(PollSchedule, AtTheSameMomentTheShorterIntervalGoesFirst) {
    PollSchedule schedule(2, 3,
                          {{0, QStringLiteral("D"), 0, 1, 1000},
                           {1, QStringLiteral("D"), 0, 1, 50},
                           {0, QStringLiteral("y"), 0, 8, 200}});
    const std::vector<Served> served = run(schedule, 90, quick);
    ASSERT_EQ(served.size(), 3u);
    EXPECT_EQ(served[0].read.groups, QList<int>{1});
    EXPECT_EQ(served[1].read.groups, QList<int>{2});
    EXPECT_EQ(served[2].read.groups, QList<int>{0});
}

TEST(PollSchedule, OperandsWantedByManyGroupsAreReadOnce) {
    // D10-19 and D20-29 every 200 ms touch; D15 every 1000 ms lies inside. y0-7 is another type.
    const QList<ScheduledGroup> groups = {{0, QStringLiteral("D"), 10, 10, 200},
                                          {0, QStringLiteral("D"), 20, 10, 200},
                                          {0, QStringLiteral("D"), 15, 1, 1000},
                                          {0, QStringLiteral("y"), 0, 8, 1000}};
    PollSchedule schedule(1, 3, groups);
    const std::vector<Served> served = run(schedule, 10000, quick);
    std::map<QString, int> reads;
    for (const Served& s : served) {
        ++reads[QStringLiteral("%1%2-%3")
                    .arg(s.read.type)
                    .arg(s.read.first)
                    .arg(s.read.first + s.read.count - 1)];
    }
    EXPECT_EQ(reads.size(), 2u) << "every D read covers D10-29, and y0-7 is read alone";
    EXPECT_GE(reads[QStringLiteral("D10-29")], 45);
    EXPECT_GE(reads[QStringLiteral("y0-7")], 9);
    // D15 rides along, still at its own rate.
    EXPECT_GE(expectFloor(served, 2, 1000), 8u);
}

struct MergeCase {
    const char* name;
    QList<ScheduledGroup> groups;
    int reads; // reads at time 0 until every group has been served once
};

void PrintTo(const MergeCase& c, std::ostream* os) {
    *os << c.name;
}

class PollScheduleMerge : public ::testing::TestWithParam<MergeCase> {};

TEST_P(PollScheduleMerge, ReadsDueGroupsTogetherWhereThatSavesFrames) {
    const MergeCase& c = GetParam();
    PollSchedule schedule(2, 3, c.groups);
    int reads = 0;
    QList<int> served;
    while (auto read = schedule.next(0)) {
        ++reads;
        EXPECT_LE(read->count, 100);
        for (const int g : read->groups) {
            const ScheduledGroup& group = c.groups[g];
            EXPECT_EQ(group.device, read->device);
            EXPECT_EQ(group.type, read->type);
            EXPECT_GE(group.first, read->first);
            EXPECT_LE(group.first + group.count, read->first + read->count);
        }
        served += read->groups;
        schedule.finished(*read, true, 0);
        ASSERT_LE(reads, c.groups.size());
    }
    EXPECT_EQ(reads, c.reads);
    EXPECT_EQ(served.size(), c.groups.size());
}

INSTANTIATE_TEST_SUITE_P(
    Table, PollScheduleMerge,
    ::testing::Values(
        MergeCase{"overlapping", {{0, "D", 10, 10, 100}, {0, "D", 15, 10, 500}}, 1},
        MergeCase{"touching", {{0, "D", 10, 10, 100}, {0, "D", 20, 10, 100}}, 1},
        MergeCase{"chain", {{0, "D", 0, 10, 100}, {0, "D", 20, 10, 100}, {0, "D", 10, 10, 100}}, 1},
        MergeCase{"gap", {{0, "D", 10, 10, 100}, {0, "D", 21, 10, 100}}, 2},
        MergeCase{"more_than_100_operands", {{0, "D", 0, 60, 100}, {0, "D", 60, 60, 100}}, 2},
        MergeCase{"exactly_100_operands", {{0, "D", 0, 60, 100}, {0, "D", 60, 40, 100}}, 1},
        MergeCase{"other_type", {{0, "D", 10, 10, 100}, {0, "W", 10, 10, 100}}, 2},
        MergeCase{"other_device", {{0, "D", 10, 10, 100}, {1, "D", 10, 10, 100}}, 2},
        MergeCase{"bits", {{0, "y", 0, 8, 100}, {0, "y", 8, 8, 100}}, 1},
        // D9999 and D10000 go in two frames: touching groups on either side gain nothing
        // together, overlapping ones save a frame.
        MergeCase{"extended_form", {{0, "D", 9990, 10, 100}, {0, "D", 10000, 10, 100}}, 2},
        MergeCase{"across_the_forms", {{0, "D", 9995, 10, 100}, {0, "D", 10000, 10, 100}}, 1},
        MergeCase{"inside_a_crossing_group", {{0, "D", 9990, 20, 100}, {0, "D", 9995, 3, 500}}, 1},
        MergeCase{"plain_beside_a_crossing_group", {{0, "D", 9995, 10, 100}, {0, "D", 9990, 5, 100}}, 1},
        MergeCase{"bits_with_a_gap", {{0, "y", 0, 8, 100}, {0, "y", 9, 8, 100}}, 2}),
    [](const ::testing::TestParamInfo<MergeCase>& info) { return std::string(info.param.name); });

TEST(PollSchedule, ADeviceGoesOfflineAfterItsFailuresIsProbedEveryTwoSecondsAndComesBack) {
    const QList<ScheduledGroup> groups = {{0, QStringLiteral("D"), 0, 10, 100},
                                          {0, QStringLiteral("y"), 0, 8, 50}};
    PollSchedule schedule(1, 3, groups);
    EXPECT_EQ(schedule.status(0), Status::Unknown);
    bool answering = false;
    std::vector<std::pair<int, Status>> changes;
    const auto line = [&](const ScheduledRead&) { return Outcome{answering ? 20 : 200, answering}; };
    std::vector<Served> served = run(schedule, 10000, line, 0, &changes);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0], std::make_pair(0, Status::Offline));
    EXPECT_EQ(schedule.status(0), Status::Offline);
    // Three failed polls, then one probe every 2 s after the previous one ended, with the shortest group.
    ASSERT_GE(served.size(), 5u);
    for (std::size_t i = 3; i < served.size(); ++i) {
        EXPECT_TRUE(served[i].read.probe);
        EXPECT_EQ(served[i].read.groups, QList<int>{1});
        EXPECT_EQ(served[i].read.startMs, served[i - 1].endMs + PollSchedule::kProbeIntervalMs);
    }
    EXPECT_LE(served.size(), 3u + 10000 / PollSchedule::kProbeIntervalMs + 1);

    answering = true;
    changes.clear();
    served = run(schedule, 14000, line, 10000, &changes);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0], std::make_pair(0, Status::Online));
    EXPECT_GE(served.size(), 15u) << "back at the groups' own rates";
}

TEST(PollSchedule, ADeadDeviceDoesNotStarveTheOthers) {
    // Device 1 never answers and every attempt costs a timeout and a silence guard.
    const QList<ScheduledGroup> groups = {{0, QStringLiteral("D"), 0, 10, 0},
                                          {1, QStringLiteral("D"), 0, 10, 0}};
    PollSchedule schedule(2, 3, groups);
    const auto line = [](const ScheduledRead& read) {
        return read.device == 1 ? Outcome{1000, false} : Outcome{30, true};
    };
    const std::vector<Served> served = run(schedule, 20000, line);
    const std::size_t dead = startsOf(served, 1).size();
    EXPECT_LE(dead, 3u + 20000 / PollSchedule::kProbeIntervalMs);
    const std::size_t alive = startsOf(served, 0).size();
    EXPECT_GE(alive, std::size_t((20000 - 1000 * dead) / 30) - 1);
}

TEST(PollSchedule, ALineThatFailsTakesEveryDeviceOfflineAndTheirReturnIsTriedAtOnce) {
    PollSchedule schedule(2, 3, {{0, QStringLiteral("D"), 0, 1, 100}, {1, QStringLiteral("D"), 0, 1, 100}});
    ScheduledRead read = *schedule.next(0);
    schedule.finished(read, true, 10);
    EXPECT_EQ(schedule.status(0), Status::Online);
    EXPECT_EQ(schedule.lineDown(), (QList<int>{0, 1}));
    EXPECT_EQ(schedule.status(0), Status::Offline);
    EXPECT_EQ(schedule.status(1), Status::Offline);
    EXPECT_TRUE(schedule.lineDown().isEmpty()) << "no change the second time";

    EXPECT_FALSE(schedule.next(4000).has_value()) << "offline devices wait for their probe";
    schedule.lineUp(5000);
    read = *schedule.next(5000);
    EXPECT_TRUE(read.probe);
    EXPECT_EQ(read.device, 0);
    EXPECT_EQ(schedule.finished(read, true, 5010), Status::Online);
    read = *schedule.next(5010);
    EXPECT_TRUE(read.probe);
    EXPECT_EQ(read.device, 1);
}

} // namespace
