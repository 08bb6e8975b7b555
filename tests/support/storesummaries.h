#pragma once

#include "data/measurementdata.h"

#include <QString>

#include <cmath>

// Whether the store's block summaries answer as a plain scan of its sequences does, over the
// whole store and over ranges that start and end inside blocks of every level. Empty when they
// do; otherwise the first wrong answer.
inline QString storeSummaryMismatch(const MeasurementData &store)
{
    const int count = store.timestamps.size();
    const int ranges[][2] = {{0, count},         {1, count - 1},     {31, 33},
                             {5, 8200},          {500, 530},         {count / 3, count / 2},
                             {count - 40, count}};
    for (const auto &range : ranges) {
        const int begin = std::max(0, range[0]);
        const int end = std::min(count, range[1]);
        if (begin > end)
            continue;
        for (const QVector<double> *sequence :
             {&store.T, &store.rho, &store.nu, &store.eta, &store.nuUc}) {
            ValueExtremes scan;
            for (int i = begin; i < end; ++i) {
                if (std::isfinite(sequence->at(i))) {
                    scan.min = std::min(scan.min, sequence->at(i));
                    scan.max = std::max(scan.max, sequence->at(i));
                }
            }
            const ValueSummary *summary = store.summaryOf(sequence);
            if (summary == nullptr)
                return QStringLiteral("no summary");
            const ValueExtremes got = summary->query(sequence->constData(), begin, end);
            if (got.min != scan.min || got.max != scan.max)
                return QStringLiteral("[%1, %2): %3 .. %4, scan %5 .. %6")
                    .arg(begin).arg(end).arg(got.min).arg(got.max).arg(scan.min).arg(scan.max);
        }
        uint16_t bits = 0;
        for (int i = begin; i < end; ++i)
            bits |= store.systemState.at(i);
        if (store.stateSummary().query(store.systemState.constData(), begin, end) != bits)
            return QStringLiteral("state bits of [%1, %2)").arg(begin).arg(end);
    }
    return QString();
}
