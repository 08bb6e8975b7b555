#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

// What any index range of a sequence holds, found without visiting every element: a pyramid of
// block summaries, blocks of 16 elements at its first level and of 16 blocks of the level below
// at each level above. A range is covered by whole blocks of the largest size that fits, with
// single elements only at its two ends, so it costs at most 2 x 15 x (levels + 1) steps however
// long it is: under 200 steps for any range of ten million elements.
//
// Only complete blocks are summarised. Elements after the last complete block are read from the
// sequence itself, so an append costs nothing until it completes a block, and then one block's
// summary (and, every 16 blocks, one of the level above). The summary does not hold the elements:
// every call is handed the sequence, which may only have grown at its end since the last update.
//
// Memory: one node per 16 elements at the first level, a sixteenth of that above, so for
// 16-byte nodes about 1.07 bytes per element. The first level's blocks are that small because a
// paint's queries spend their time waiting for memory at both ends of each range: a block of 16
// doubles is two cache lines, one of 32 was four, and halving them nearly halved a two-month
// paint over ten million records.
//
// Traits give the element and node types and how nodes are made and combined:
//   static Node empty();
//   static void scan(Node &into, const Element *elements, int begin, int end);
//   static void merge(Node &into, const Node &other);

// The steps of a query over an index range: runs of single elements or of one level's nodes, at
// most one up and one down at each level. They depend only on the range and on how many elements
// are summarised, so summaries of sequences of the same length share them.
struct SummaryWalk
{
    struct Run
    {
        int level; // 0: elements [from, to); L > 0: nodes [from, to) of level L
        int from;
        int to;
    };
    // Up to 8 levels above the elements cover every int index range; one run each way.
    static constexpr int maxRuns = 2 * 9;
    Run runs[maxRuns];
    int count = 0;
};

template <typename Traits>
class BlockSummary
{
public:
    using Element = typename Traits::Element;
    using Node = typename Traits::Node;

    static constexpr int leafBlock = 16;
    static constexpr int fanout = 16;

    // Forgets every block and gives the memory back.
    void clear()
    {
        std::vector<Level>().swap(levels);
        covered = 0;
        stamped = nextStamp();
    }

    // Differs between summaries, and changes when this one starts afresh: as long as it is the
    // same, elements it had summarised are unchanged, and what was found among them still holds.
    uint64_t stamp() const { return stamped; }

    // Summarises the complete blocks among elements[0, count). Elements already summarised must
    // be unchanged; a count below them means the sequence was emptied and filled again, and the
    // summary starts afresh.
    void update(const Element *elements, int count)
    {
        if (count < covered)
            clear();
        if (count - covered >= leafBlock)
            summariseBlocks(elements, count);
    }

    // Elements in complete, summarised blocks.
    int summarised() const { return covered; }

    using Walk = SummaryWalk;

    // The walk over [begin, end), which must lie within the sequence handed over. A range is
    // covered by whole blocks of the largest size that fits, with smaller ones towards its ends.
    Walk walk(int begin, int end) const
    {
        Walk w;
        if (begin >= end)
            return w;
        int i = begin;
        // Up: single elements to the first block boundary, then blocks of each level to the
        // boundary of the level above, as long as the next larger block still fits.
        int level = 0; // 0: single elements; L > 0: blocks of levels[L - 1]
        while (true) {
            const int64_t next = int64_t(1) << shiftOf(level + 1);
            const int64_t aligned = std::min<int64_t>((i + next - 1) & ~(next - 1), end);
            step(w, level, i, int(aligned));
            if ((i & (next - 1)) != 0 || i + next > end || !available(level + 1, i))
                break;
            ++level;
        }
        // Down: the largest blocks that fit, then smaller ones towards the end.
        for (; level >= 0; --level) {
            const int shift = shiftOf(level);
            const int64_t last = int64_t(i) + ((int64_t(end) - i) >> shift << shift);
            step(w, level, i, int(last));
        }
        return w;
    }

    // The summary of the walk's range of elements, which must be the sequence this summary was
    // updated with.
    Node take(const Element *elements, const Walk &w) const
    {
        Node result = Traits::empty();
        for (int r = 0; r < w.count; ++r) {
            const Walk::Run &run = w.runs[r];
            if (run.level == 0) {
                Traits::scan(result, elements, run.from, run.to);
                continue;
            }
            const Level &nodes = levels[size_t(run.level - 1)];
            // In a local: merging into the caller's node through a reference would store it back
            // on every step, as the nodes might alias it.
            Node merged = result;
            for (int k = run.from; k < run.to; ++k)
                Traits::merge(merged, nodes[size_t(k)]);
            result = merged;
        }
        return result;
    }

    // The summary of elements[begin, end), which must lie within the sequence handed over.
    Node query(const Element *elements, int begin, int end) const
    {
        return take(elements, walk(begin, end));
    }

private:
    // Elements per node of a level are 1, 16, 256, 4096, ...: powers of two, so that a walk
    // finds its nodes by shifts rather than divisions.
    static constexpr int leafShift = 4;
    static constexpr int fanoutShift = 4;
    static_assert(leafBlock == 1 << leafShift && fanout == 1 << fanoutShift);

    static constexpr int shiftOf(int level)
    {
        return level == 0 ? 0 : leafShift + (level - 1) * fanoutShift;
    }

    // Whether the node of the level that holds element index is summarised.
    bool available(int level, int64_t index) const
    {
        if (level == 0)
            return true;
        const size_t l = size_t(level - 1);
        return l < levels.size() && size_t(index >> shiftOf(level)) < levels[l].size();
    }

    // Adds the run of whole nodes of the level (elements for level 0) from i up to at most end,
    // as far as they are summarised, and leaves i after the last one taken.
    void step(Walk &w, int level, int &i, int end) const
    {
        if (i >= end)
            return;
        if (level == 0) {
            w.runs[w.count++] = {0, i, end};
            i = end;
            return;
        }
        const int shift = shiftOf(level);
        const size_t k = size_t(i) >> shift;
        const size_t stop = std::min(levels[size_t(level - 1)].size(), size_t(end) >> shift);
        if (k >= stop)
            return;
        w.runs[w.count++] = {level, int(k), int(stop)};
        i = int(std::max<int64_t>(i, int64_t(stop) << shift));
    }

    void summariseBlocks(const Element *elements, int count)
    {
        if (levels.empty())
            levels.emplace_back();
        while (count - covered >= leafBlock) {
            Node leaf = Traits::empty();
            Traits::scan(leaf, elements, covered, covered + leafBlock);
            levels[0].push_back(leaf);
            covered += leafBlock;
            // Every completed block of a level may complete one of the level above.
            for (size_t l = 0; levels[l].size() % fanout == 0; ++l) {
                if (l + 1 == levels.size())
                    levels.emplace_back();
                const Level &below = levels[l];
                Node parent = Traits::empty();
                for (size_t k = below.size() - fanout; k < below.size(); ++k)
                    Traits::merge(parent, below[k]);
                levels[l + 1].push_back(parent);
            }
        }
    }

    // The nodes of one level, in chunks that never move. A vector would copy its nodes into a
    // larger block as it grows and leave the old one free but resident in the allocator's heap:
    // five more bytes a record at ten million.
    class Level
    {
    public:
        size_t size() const { return count; }
        const Node &operator[](size_t k) const { return chunks[k / chunkNodes][k % chunkNodes]; }
        void push_back(const Node &node)
        {
            if (count % chunkNodes == 0)
                chunks.emplace_back(new Node[chunkNodes]);
            chunks.back()[count % chunkNodes] = node;
            ++count;
        }

    private:
        static constexpr size_t chunkNodes = 4096; // 64 KiB of 16-byte nodes
        std::vector<std::unique_ptr<Node[]>> chunks;
        size_t count = 0;
    };

    static uint64_t nextStamp()
    {
        static std::atomic<uint64_t> stamps{0};
        return ++stamps;
    }

    std::vector<Level> levels;
    int covered = 0;
    uint64_t stamped = nextStamp();
};

// The smallest and largest finite values of a range of doubles. NaN is "no value" and never
// enters the extremes, nor does an infinity, which would leave no range to draw; a range without
// a finite value gives min = +infinity and max = -infinity.
struct ValueExtremes
{
    double min = std::numeric_limits<double>::infinity();
    double max = -std::numeric_limits<double>::infinity();

    bool hasValue() const { return min <= max; }
};

struct ValueExtremesTraits
{
    using Element = double;
    using Node = ValueExtremes;

    static Node empty() { return {}; }
    static void scan(Node &into, const double *values, int begin, int end)
    {
        constexpr double largest = std::numeric_limits<double>::max();
        constexpr double infinity = std::numeric_limits<double>::infinity();
        double min = into.min;
        double max = into.max;
        // Without branches: a value that is not finite (|v| <= largest is false for NaN and both
        // infinities) takes part as the neutral infinity. Branching on each value costs more
        // than the comparisons.
        for (int i = begin; i < end; ++i) {
            const double v = values[i];
            const bool finite = std::fabs(v) <= largest;
            min = std::min(min, finite ? v : infinity);
            max = std::max(max, finite ? v : -infinity);
        }
        into.min = min;
        into.max = max;
    }
    static void merge(Node &into, const Node &other)
    {
        into.min = std::min(into.min, other.min);
        into.max = std::max(into.max, other.max);
    }
};

// Every bit set in any state word of a range: whether it holds a fault, without visiting it.
struct StateBitsTraits
{
    using Element = uint16_t;
    using Node = uint16_t;

    static Node empty() { return 0; }
    static void scan(Node &into, const uint16_t *words, int begin, int end)
    {
        uint16_t bits = into;
        for (int i = begin; i < end; ++i)
            bits |= words[i];
        into = bits;
    }
    static void merge(Node &into, const Node &other) { into |= other; }
};

using ValueSummary = BlockSummary<ValueExtremesTraits>;
using StateSummary = BlockSummary<StateBitsTraits>;
