/*
 * Implements the planner declared in the header: bitsPerChar reads a line format, decide draws one
 * fault set per request, collides draws from its own generator, and plan turns a reply plus a
 * decision into bytes with one due moment each. plan works in a fixed order: corrupt the block
 * check code, prepend noise, compute the start from the present, the frame's end and the previous
 * reply, add any delay, then spread split pauses. The noise and split draws inside plan come from
 * rng_ as well, so they continue the seed's sequence after decide's six draws.
 */
#include "sim/sim_faults.h"

#include "sim/sim_protocol.h"

#include <QRegularExpression>
#include <QStringList>
#include <algorithm>
#include <utility>

namespace idecsim {

// Returns start + data + parity + stop bits, after trimming and ignoring case: "7E1" gives 1 + 7 +
// 1 + 1 = 10, "8N1" gives 10, "8O2" gives 12; anything else, such as "9N1" or "8N3", gives 0.
int bitsPerChar(const QString& format) {
    static const QRegularExpression pattern(QStringLiteral("^([5-8])([NEOMS])([12])$"),
                                            QRegularExpression::CaseInsensitiveOption);
    const auto match = pattern.match(format.trimmed());
    if (!match.hasMatch()) {
        return 0;
    }
    const int data = match.captured(1).toInt();
    const bool parity = match.captured(2).toUpper() != QLatin1String("N");
    const int stop = match.captured(3).toInt();
    return 1 + data + (parity ? 1 : 0) + stop;
}

QString FaultDecision::describe() const {
    const std::pair<bool, const char*> faults[] = {
        {error, "error"}, {drop, "drop"},   {corruptBcc, "corrupt-bcc"},
        {noise, "noise"}, {delay, "delay"}, {split, "split"}};
    QStringList names;
    for (const auto& [drawn, name] : faults) {
        if (drawn) {
            names << QLatin1String(name);
        }
    }
    return names.join(QLatin1Char(' '));
}

// A rate of 1 or more always hits and a rate of 0 or less never does, yet one value is consumed
// either way.
bool ReplyPlanner::draw(double rate) {
    // Always draw, so that the sequence of a seed does not depend on which rates are 0 or 1.
    const double x = std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
    return rate >= 1.0 || (rate > 0.0 && x < rate);
}

int ReplyPlanner::uniform(int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(rng_);
}

FaultDecision ReplyPlanner::decide() {
    FaultDecision d;
    d.error = draw(faults.error);
    d.drop = draw(faults.drop);
    d.corruptBcc = draw(faults.corruptBcc);
    d.noise = draw(faults.noise);
    d.delay = draw(faults.delay);
    d.split = draw(faults.split);
    return d;
}

// The distribution yields values in [0, 1), so a rate of 0 never collides and a rate of 1 always
// does.
bool ReplyPlanner::collides() {
    return std::uniform_real_distribution<double>(0.0, 1.0)(collisionRng_) < faults.collide;
}

PlannedReply ReplyPlanner::plan(const QByteArray& reply, const FaultDecision& decision,
                                std::int64_t frameStart, int frameChars, std::int64_t now,
                                std::int64_t lineFree) {
    PlannedReply out;
    out.bytes = reply;
    // The reply ends in two code digits and CR, hence the size guard. The sent code is the true
    // code with every bit inverted, so it always differs: a true code of 0x3A goes out as "C5".
    if (decision.corruptBcc && reply.size() >= 3) {
        // Keep two upper-case hexadecimal digits, so the reply still looks like one with a wrong code.
        const std::uint8_t sent = std::uint8_t(xorOf(reply.left(reply.size() - 3)) ^ 0xFF);
        const QByteArray wrong = hex2(sent);
        out.bytes[reply.size() - 3] = wrong[0];
        out.bytes[reply.size() - 2] = wrong[1];
    }
    if (decision.noise) {
        QByteArray noise;
        const int count = uniform(1, 8);
        // A drawn CR is thrown away and drawn again, so the prepended bytes never contain CR, at
        // the cost of extra draws.
        while (noise.size() < count) {
            const char c = char(uniform(0, 255));
            if (c != CR) {
                noise += c;
            }
        }
        out.bytes.prepend(noise);
    }

    // Example at 9600 baud with 10 bits: charNs is 1041666 ns; for a 13-character frame whose ENQ
    // arrived at t, the reply starts no earlier than t + 13541658 ns. With baud 0, charNs is 0 and
    // every byte is due at start.
    const std::int64_t charNs = line.charNs();
    std::int64_t start = std::max({now, frameStart + frameChars * charNs, lineFree});
    if (decision.delay) {
        start += std::int64_t(faults.delayMs) * 1000000;
    }
    const int size = int(out.bytes.size());
    out.due.resize(size);
    for (int i = 0; i < size; ++i) {
        out.due[i] = start + (i + 1) * charNs;
    }
    // Each pause is added to every byte from its cut onward, so due never decreases. With size 10
    // and cuts 3 and 7, bytes 0-2 keep their times, 3-6 gain one pause and 7-9 gain two. The loop
    // ends because at most size - 1 distinct cuts are needed.
    if (decision.split && size >= 2) {
        // 2 to 5 chunks: cut points are distinct positions 1..size-1, each later chunk one pause later.
        const int chunks = uniform(2, std::min(5, size));
        std::vector<int> cuts;
        while (int(cuts.size()) < chunks - 1) {
            const int cut = uniform(1, size - 1);
            if (std::find(cuts.begin(), cuts.end(), cut) == cuts.end()) {
                cuts.push_back(cut);
            }
        }
        std::sort(cuts.begin(), cuts.end());
        // splitMs is raised to at least 1 ms, so the chunks stay apart in time even when it is set
        // to 0.
        const std::int64_t pause = std::int64_t(std::max(faults.splitMs, 1)) * 1000000;
        for (std::size_t j = 0; j < cuts.size(); ++j) {
            for (int i = cuts[j]; i < size; ++i) {
                out.due[i] += pause;
            }
        }
    }
    return out;
}

} // namespace idecsim
