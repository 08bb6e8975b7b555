#pragma once

#include <QVector>

#include <cmath>

// The index of the value nearest to target, the first of equals; 0 for an empty list. Picks the
// record of a cool-down at a given temperature, where a lab reference is entered.
inline int nearestIndex(const QVector<double> &values, double target)
{
    int best = 0;
    for (int i = 1; i < values.size(); ++i) {
        if (std::abs(values.at(i) - target) < std::abs(values.at(best) - target))
            best = i;
    }
    return best;
}
