#include "gateway/poll_schedule.h"

#include "core/data_types.h"

#include <algorithm>
#include <limits>
#include <map>
#include <tuple>

namespace varnok::gateway {

namespace {

int lastOf(const ScheduledGroup& g) {
    return g.first + g.count - 1;
}

// The frames a read of first..last goes in.
qsizetype framesOf(const core::DataType& type, int first, int last) {
    return qsizetype(core::frameSpans(type, first, last - first + 1).size());
}

// Whether a read of first..last and the group can be one read: they overlap or touch, fit in one request, and
// together go in fewer frames than apart (bits go one frame each, so touching bit groups cost the same frames
// either way). So D9990-9999 and D10000-10009 stay apart: together they need the same two frames, and a
// controller without the extended registers would fail both.
bool joinable(int first, int last, const ScheduledGroup& g) {
    const core::DataType* type = core::dataTypeOf(g.type);
    if (type == nullptr || g.first > last + 1 || lastOf(g) + 1 < first) {
        return false;
    }
    const int from = std::min(first, g.first);
    const int to = std::max(last, lastOf(g));
    if (to - from + 1 > core::kMaxCount) {
        return false;
    }
    return type->bit ||
           framesOf(*type, from, to) < framesOf(*type, first, last) + framesOf(*type, g.first, lastOf(g));
}

} // namespace

PollSchedule::PollSchedule(int deviceCount, int offlineAfter, const QList<ScheduledGroup>& groups)
    : groups_(groups), nextDueMs_(groups.size(), 0), devices_(deviceCount), offlineAfter_(offlineAfter) {
    for (int g = 0; g < groups_.size(); ++g) {
        DeviceState& device = devices_[groups_[g].device];
        if (device.probeGroup < 0 || groups_[g].intervalMs < groups_[device.probeGroup].intervalMs) {
            device.probeGroup = g;
        }
    }
    // Families first (device and data type), so that the pairs below stay within one family.
    std::map<std::tuple<int, QString>, QList<int>> families;
    for (int g = 0; g < groups_.size(); ++g) {
        families[{groups_[g].device, groups_[g].type}] << g;
    }
    partners_.resize(groups_.size());
    family_.resize(groups_.size());
    for (const auto& [key, members] : families) {
        for (const int a : members) {
            for (const int b : members) {
                if (a == b) {
                    continue;
                }
                family_[a] << b;
                if (joinable(groups_[a].first, lastOf(groups_[a]), groups_[b])) {
                    partners_[a] << b;
                }
            }
        }
    }
}

qint64 PollSchedule::readyMs(int group) const {
    const qint64 due = nextDueMs_[group];
    const qint64 window = groups_[group].intervalMs / 4;
    qint64 ready = due;
    for (const int other : partners_[group]) {
        const qint64 otherDue = nextDueMs_[other];
        if (otherDue > due && otherDue <= due + window) {
            ready = std::max(ready, otherDue);
        }
    }
    return ready;
}

std::optional<ScheduledRead> PollSchedule::next(qint64 nowMs, qint64* wakeMs) {
    constexpr qint64 kNever = std::numeric_limits<qint64>::max();
    qint64 wake = kNever;
    int best = -1;
    bool probe = false;
    std::tuple<qint64, int, int> bestKey{kNever, 0, 0};
    const auto consider = [&](int group, qint64 due, bool isProbe) {
        const std::tuple<qint64, int, int> key{due, groups_[group].intervalMs, group};
        if (best < 0 || key < bestKey) {
            best = group;
            bestKey = key;
            probe = isProbe;
        }
    };
    for (int g = 0; g < groups_.size(); ++g) {
        if (devices_[groups_[g].device].status == Status::Offline) {
            continue;
        }
        const qint64 ready = readyMs(g);
        if (ready <= nowMs) {
            consider(g, nextDueMs_[g], false);
        } else {
            wake = std::min(wake, ready);
        }
    }
    for (const DeviceState& device : devices_) {
        if (device.status != Status::Offline || device.probeGroup < 0 || device.nextProbeMs == kNever) {
            continue;
        }
        if (device.nextProbeMs <= nowMs) {
            consider(device.probeGroup, device.nextProbeMs, true);
        } else {
            wake = std::min(wake, device.nextProbeMs);
        }
    }
    if (best < 0) {
        if (wakeMs) {
            *wakeMs = wake == kNever ? -1 : wake;
        }
        return std::nullopt;
    }

    const ScheduledGroup& chosen = groups_[best];
    ScheduledRead read;
    read.device = chosen.device;
    read.type = chosen.type;
    read.first = chosen.first;
    read.count = chosen.count;
    read.groups = {best};
    read.probe = probe;
    read.startMs = nowMs;
    if (!probe) {
        // Every due group that can join what is read so far joins the read.
        bool grown = true;
        while (grown) {
            grown = false;
            for (const int g : family_[best]) {
                const ScheduledGroup& other = groups_[g];
                const int last = read.first + read.count - 1;
                if (read.groups.contains(g) || nextDueMs_[g] > nowMs || !joinable(read.first, last, other)) {
                    continue;
                }
                read.first = std::min(read.first, other.first);
                read.count = std::max(last, lastOf(other)) - read.first + 1;
                read.groups << g;
                grown = true;
            }
        }
    }
    return read;
}

std::optional<PollSchedule::Status> PollSchedule::finished(const ScheduledRead& read, bool answered,
                                                           qint64 nowMs) {
    // Due again an interval after this poll started, and never before it ended: so a group whose interval
    // is shorter than its read does not look overdue to the others.
    for (const int g : read.groups) {
        nextDueMs_[g] = std::max(read.startMs + groups_[g].intervalMs, nowMs);
    }
    DeviceState& device = devices_[read.device];
    if (answered) {
        device.failures = 0;
        if (device.status != Status::Online) {
            device.status = Status::Online;
            return device.status;
        }
        return std::nullopt;
    }
    ++device.failures;
    if (device.status == Status::Offline) {
        device.nextProbeMs = nowMs + kProbeIntervalMs;
        return std::nullopt;
    }
    if (device.failures >= offlineAfter_) {
        device.status = Status::Offline;
        device.nextProbeMs = nowMs + kProbeIntervalMs;
        return device.status;
    }
    return std::nullopt;
}

QList<int> PollSchedule::lineDown() {
    QList<int> changed;
    for (int d = 0; d < devices_.size(); ++d) {
        devices_[d].failures = 0;
        devices_[d].nextProbeMs = std::numeric_limits<qint64>::max(); // until the line is back
        if (devices_[d].status != Status::Offline) {
            devices_[d].status = Status::Offline;
            changed << d;
        }
    }
    return changed;
}

void PollSchedule::lineUp(qint64 nowMs) {
    for (DeviceState& device : devices_) {
        if (device.status == Status::Offline) {
            device.nextProbeMs = nowMs;
        }
    }
}

} // namespace varnok::gateway
