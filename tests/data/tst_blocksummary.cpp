// The block summaries beside the record store: every answer checked against a plain scan of the
// same range, over sequences whose lengths straddle the block sizes of each level, over ranges
// that start and end anywhere, for a summary that lags behind its sequence and one whose
// sequence was emptied and filled again.

#include "data/blocksummary.h"

#include <QRandomGenerator>
#include <QtTest>

#include <cmath>
#include <limits>
#include <vector>

namespace {

const double notANumber = std::numeric_limits<double>::quiet_NaN();
const double infinity = std::numeric_limits<double>::infinity();

// The plain scan the summary replaces.
ValueExtremes scanExtremes(const std::vector<double> &values, int begin, int end)
{
    ValueExtremes e;
    for (int i = begin; i < end; ++i) {
        if (std::isfinite(values[size_t(i)])) {
            e.min = std::min(e.min, values[size_t(i)]);
            e.max = std::max(e.max, values[size_t(i)]);
        }
    }
    return e;
}

uint16_t scanBits(const std::vector<uint16_t> &words, int begin, int end)
{
    uint16_t bits = 0;
    for (int i = begin; i < end; ++i)
        bits |= words[size_t(i)];
    return bits;
}

// Values with runs of NaN and the odd infinity; state words mostly 0 with a rare single bit.
void generate(QRandomGenerator &random, int count, std::vector<double> &values,
              std::vector<uint16_t> &words)
{
    values.resize(size_t(count));
    words.resize(size_t(count));
    for (int i = 0; i < count; ++i) {
        const quint32 r = random.bounded(1000u);
        values[size_t(i)] = r < 20 ? notANumber
            : r < 22              ? (r % 2 ? infinity : -infinity)
                                  : random.bounded(2000.0) - 1000.0;
        words[size_t(i)] = random.bounded(500u) == 0 ? uint16_t(1u << random.bounded(16u)) : 0;
    }
}

} // namespace

class tst_BlockSummary : public QObject
{
    Q_OBJECT

private slots:
    void matchesPlainScan_data();
    void matchesPlainScan();
    void laggingAndRefilledSummaries();
    void noFiniteValue();
};

void tst_BlockSummary::matchesPlainScan_data()
{
    QTest::addColumn<int>("count");
    // Blocks of 16 elements at the first level, then of 256, 4096 and 65536.
    constexpr int leaf = ValueSummary::leafBlock;
    constexpr int second = leaf * ValueSummary::fanout;
    constexpr int third = second * ValueSummary::fanout;
    constexpr int fourth = third * ValueSummary::fanout;
    QTest::newRow("empty") << 0;
    QTest::newRow("less than a block") << leaf - 1;
    QTest::newRow("one block") << leaf;
    QTest::newRow("one block and one") << leaf + 1;
    QTest::newRow("one second-level block less one") << second - 1;
    QTest::newRow("a second-level block and some") << second + 19;
    QTest::newRow("third level and a partial tail") << third * 3 + 517;
    QTest::newRow("fourth level") << fourth * 2 + third + 45;
}

void tst_BlockSummary::matchesPlainScan()
{
    QFETCH(int, count);
    QRandomGenerator random(uint(count) + 17);
    std::vector<double> values;
    std::vector<uint16_t> words;
    generate(random, count, values, words);

    // Grown in uneven steps, as appends and imports grow the store.
    ValueSummary extremes;
    StateSummary bits;
    for (int filled = 0; filled < count;) {
        filled = std::min(count, filled + 1 + int(random.bounded(700u)));
        extremes.update(values.data(), filled);
        bits.update(words.data(), filled);
    }
    QCOMPARE(extremes.summarised(), count / ValueSummary::leafBlock * ValueSummary::leafBlock);

    const auto check = [&](int begin, int end) {
        const ValueExtremes got = extremes.query(values.data(), begin, end);
        const ValueExtremes want = scanExtremes(values, begin, end);
        QVERIFY2(got.min == want.min && got.max == want.max,
                 qPrintable(QStringLiteral("[%1, %2): %3 .. %4, scan %5 .. %6")
                                .arg(begin).arg(end).arg(got.min).arg(got.max).arg(want.min)
                                .arg(want.max)));
        QCOMPARE(bits.query(words.data(), begin, end), scanBits(words, begin, end));
    };
    check(0, count);
    for (int k = 0; k < 500; ++k) {
        const int a = int(random.bounded(quint32(count) + 1));
        const int b = int(random.bounded(quint32(count) + 1));
        check(std::min(a, b), std::max(a, b));
        if (QTest::currentTestFailed())
            return;
    }
    // Ranges ending on and beside block boundaries of every level.
    for (int size = ValueSummary::leafBlock; size <= count; size *= ValueSummary::fanout) {
        for (int edge = size; edge <= count; edge += size) {
            // Ending there, and starting there.
            for (const int end : {edge - 1, edge, edge + 1}) {
                if (end <= count) {
                    check(std::max(0, end - 2 * size - 3), end);
                    check(end, std::min(count, end + 2 * size + 5));
                }
            }
            if (QTest::currentTestFailed())
                return;
        }
    }
}

void tst_BlockSummary::laggingAndRefilledSummaries()
{
    QRandomGenerator random(7);
    std::vector<double> values;
    std::vector<uint16_t> words;
    generate(random, 5000, values, words);

    // A summary updated to 1000 elements answers for all 5000 from the sequence itself.
    ValueSummary extremes;
    extremes.update(values.data(), 1000);
    for (const auto &[a, b] : {std::pair{0, 5000}, std::pair{900, 4100}, std::pair{999, 1001}}) {
        const ValueExtremes got = extremes.query(values.data(), a, b);
        const ValueExtremes want = scanExtremes(values, a, b);
        QCOMPARE(got.min, want.min);
        QCOMPARE(got.max, want.max);
    }

    // Emptied and filled with other values: a count below the summarised one starts afresh.
    extremes.update(values.data(), 5000);
    std::vector<double> refilled(600, 3.0);
    refilled[599] = 4.0;
    extremes.update(refilled.data(), 0);
    extremes.update(refilled.data(), 600);
    const ValueExtremes got = extremes.query(refilled.data(), 0, 600);
    QCOMPARE(got.min, 3.0);
    QCOMPARE(got.max, 4.0);
}

void tst_BlockSummary::noFiniteValue()
{
    // NaN is no value, and infinities would leave no range: a range of them has none.
    std::vector<double> values(100, notANumber);
    values[40] = infinity;
    values[70] = -infinity;
    ValueSummary extremes;
    extremes.update(values.data(), 100);
    QVERIFY(!extremes.query(values.data(), 0, 100).hasValue());
    values[99] = -2.5;
    QVERIFY(extremes.query(values.data(), 0, 100).hasValue());
    QCOMPARE(extremes.query(values.data(), 0, 100).max, -2.5);
}

QTEST_GUILESS_MAIN(tst_BlockSummary)
#include "tst_blocksummary.moc"
