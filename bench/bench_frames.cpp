// Micro-benchmarks of the pure frame logic: building each command frame form, the block check code, and
// checking and decoding replies (the largest read, 100 words, included).

#include "core/idec_frames.h"

#include <QString>
#include <benchmark/benchmark.h>

using namespace varnok;

namespace {

// A good read reply from device 0 carrying `words` data words (values 0, 1, 2, ... in hexadecimal).
QString goodReadReply(int words) {
    // The text before the data is fixed, so only the word count changes the reply's length: 4
    // characters plus 4 a word, 404 for 100 words.
    QString text = QChar(frames::ACK) + QStringLiteral("000");
    for (int k = 0; k < words; ++k) {
        // Each word is k × 655 modulo 65536 as four upper-case hexadecimal digits, zero-padded: k
        // = 1 gives 655, "028F", and k = 99 gives 64845, so up to 100 words the modulo never
        // wraps.
        text += QStringLiteral("%1").arg(k * 655 % 65536, 4, 16, QLatin1Char('0')).toUpper();
    }
    // The block check code is computed over everything before it, the ACK included, and appended,
    // so the reply carries a code that matches its own text.
    return text + frames::Calc_BCC(text);
}

// The read command that asks for `words` data registers from D10.
QString readCommand(int words) {
    // Device "0", type D and operand 10 are fixed, so a command and a reply built with the same
    // `words` describe the same read, as BM_DecodeRead and BM_CheckAndDecode100 need.
    return frames::Build_Read_Frame(QStringLiteral("0"), QStringLiteral("D"), QStringLiteral("10"),
                                    QString::number(words));
}

void BM_BuildWordRead(benchmark::State& state) {
    // The inputs are built once outside the timed loop, so only Build_Read_Frame is measured;
    // DoNotOptimize keeps its result from being dropped as unused.
    const QString device = QStringLiteral("0"), type = QStringLiteral("D"), operand = QStringLiteral("10"),
                  count = QStringLiteral("10");
    for (auto _ : state) {
        benchmark::DoNotOptimize(frames::Build_Read_Frame(device, type, operand, count));
    }
}
BENCHMARK(BM_BuildWordRead);

void BM_BuildBitRead(benchmark::State& state) {
    // Type "y", operand 5 and one item: the same call with a bit operand in place of a word
    // operand.
    const QString device = QStringLiteral("0"), type = QStringLiteral("y"), operand = QStringLiteral("5"),
                  count = QStringLiteral("1");
    for (auto _ : state) {
        benchmark::DoNotOptimize(frames::Build_Read_Frame(device, type, operand, count));
    }
}
BENCHMARK(BM_BuildBitRead);

void BM_BuildExtendedRead(benchmark::State& state) {
    // Operand 49999, five digits against the word read's two, with the device and count unchanged.
    const QString device = QStringLiteral("0"), type = QStringLiteral("D"), operand = QStringLiteral("49999"),
                  count = QStringLiteral("10");
    for (auto _ : state) {
        benchmark::DoNotOptimize(frames::Build_Read_Frame(device, type, operand, count));
    }
}
BENCHMARK(BM_BuildExtendedRead);

void BM_BuildWordWrite(benchmark::State& state) {
    const QString device = QStringLiteral("0"), type = QStringLiteral("D"), operand = QStringLiteral("15"),
                  count = QStringLiteral("1");
    for (auto _ : state) {
        // Encode_Word runs inside the loop, so this figure is the encoding of 1000 plus the frame
        // build.
        const QString data = frames::Encode_Word(frames::WriteEncoding::Hex, 1000.0f);
        benchmark::DoNotOptimize(frames::Build_Write_Frame(device, type, operand, count, data));
    }
}
BENCHMARK(BM_BuildWordWrite);

void BM_BuildBitWrite(benchmark::State& state) {
    const QString device = QStringLiteral("0"), type = QStringLiteral("y"), operand = QStringLiteral("5"),
                  count = QStringLiteral("1"), data = QStringLiteral("1");
    for (auto _ : state) {
        benchmark::DoNotOptimize(frames::Build_Write_Frame(device, type, operand, count, data));
    }
}
BENCHMARK(BM_BuildBitWrite);

void BM_BuildExtendedWrite(benchmark::State& state) {
    // Operand 10000, five digits, with the same encoded data as the word write.
    const QString device = QStringLiteral("0"), type = QStringLiteral("D"), operand = QStringLiteral("10000"),
                  count = QStringLiteral("1");
    for (auto _ : state) {
        const QString data = frames::Encode_Word(frames::WriteEncoding::Hex, 1000.0f);
        benchmark::DoNotOptimize(frames::Build_Write_Frame(device, type, operand, count, data));
    }
}
BENCHMARK(BM_BuildExtendedWrite);

// Encoding of all 100 values of the largest word write, one encoding at a time.
void BM_EncodeWords(benchmark::State& state) {
    // The benchmark argument is a WriteEncoding value; the three Arg calls below run this once
    // each for Decimal, HexLowByteFirst and Hex.
    const auto encoding = static_cast<frames::WriteEncoding>(state.range(0));
    for (auto _ : state) {
        QString data;
        // Room for 100 four-character words is reserved once per iteration, so the string's growth
        // adds little while the encodings stay within that size.
        data.reserve(400);
        for (int k = 0; k < 100; ++k) {
            // Values 0, 317, 634 and so on up to 31383, turned into float as Encode_Word takes
            // them.
            data += frames::Encode_Word(encoding, static_cast<float>(k * 317));
        }
        benchmark::DoNotOptimize(data);
    }
    // Counting 100 items per iteration makes the report show encoded words per second.
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_EncodeWords)
    ->Arg(static_cast<int>(frames::WriteEncoding::Decimal))
    ->Arg(static_cast<int>(frames::WriteEncoding::HexLowByteFirst))
    ->Arg(static_cast<int>(frames::WriteEncoding::Hex));

// Calc_BCC over a command head (14 characters) and over the body of a 100-word reply (404 characters).
void BM_Calc_BCC(benchmark::State& state) {
    // Arguments 2, 10 and 100 give replies of that many words; the body is the reply without its
    // last three characters.
    const QString reply = goodReadReply(static_cast<int>(state.range(0)));
    const QString body = reply.left(reply.size() - 3);
    for (auto _ : state) {
        benchmark::DoNotOptimize(frames::Calc_BCC(body));
    }
    // Throughput is the body's QString length per iteration, reported as bytes.
    state.SetBytesProcessed(state.iterations() * body.size());
}
BENCHMARK(BM_Calc_BCC)->Arg(2)->Arg(10)->Arg(100);

void BM_ClassifyReply(benchmark::State& state) {
    const QString reply = goodReadReply(100);
    for (auto _ : state) {
        benchmark::DoNotOptimize(frames::Classify_Reply(reply));
    }
}
BENCHMARK(BM_ClassifyReply);

void BM_ReplyBCCMatches(benchmark::State& state) {
    const QString reply = goodReadReply(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // At 10 and 100 words, to show how the check grows with the reply's length.
        benchmark::DoNotOptimize(frames::Reply_BCC_Matches(reply));
    }
}
BENCHMARK(BM_ReplyBCCMatches)->Arg(10)->Arg(100);

void BM_DecodeRead(benchmark::State& state) {
    const int words = static_cast<int>(state.range(0));
    const QString command = readCommand(words);
    const QString reply = goodReadReply(words);
    for (auto _ : state) {
        const frames::DecodedRead decoded = frames::Decode_Read_Data(command, reply);
        benchmark::DoNotOptimize(decoded.plcData);
    }
    // The items are data words, so the report gives decoded words per second.
    state.SetItemsProcessed(state.iterations() * words);
}
BENCHMARK(BM_DecodeRead)->Arg(10)->Arg(100);

// The whole check of one reply as the control runs it: classify, block check, decode.
void BM_CheckAndDecode100(benchmark::State& state) {
    const QString command = readCommand(100);
    const QString reply = goodReadReply(100);
    for (auto _ : state) {
        // SkipWithError marks the run failed but does not leave the loop by itself, hence the
        // break after each call.
        if (frames::Classify_Reply(reply) != frames::ReplyKind::Good || !frames::Reply_BCC_Matches(reply)) {
            state.SkipWithError("reply not accepted");
            break;
        }
        const frames::DecodedRead decoded = frames::Decode_Read_Data(command, reply);
        // The decode must report that the data fits and yield exactly 500 elements for 100 words,
        // or the run is failed.
        if (!decoded.fits || decoded.plcData.size() != 500) {
            state.SkipWithError("reply not decoded");
            break;
        }
        benchmark::DoNotOptimize(decoded.plcData);
    }
}
BENCHMARK(BM_CheckAndDecode100);

} // namespace

// Supplies main, which parses the benchmark library's flags and runs every registered benchmark
// with each of its arguments.
BENCHMARK_MAIN();
