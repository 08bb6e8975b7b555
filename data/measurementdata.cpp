#include "data/measurementdata.h"

#include "app/globals.h"

#include <QDebug>
#include <QMutexLocker>

#include <algorithm>
#include <limits>

// The one store of the process, there before main and every window, never deleted.
MeasurementData *measurementData = new MeasurementData;

namespace {
const QString logTimeFormat = QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz");

template <typename Element>
void releaseAll(QVector<Element> &sequence)
{
    QVector<Element>().swap(sequence);
}

// The sequences grow by reserving four times the records held rather than by QVector's own
// doubling. QVector grows by allocating a new block and copying into it, faulting every copied
// page in again, with the GUI thread stalled meanwhile (half a gigabyte at ten million records).
// With doubling the copies add up to one to two times the records held; growing fourfold, to a
// third to four thirds, in half as many stalls. The extra capacity costs address space only:
// blocks this size are mapped by the allocator, and a page nobody has written to is not resident.
constexpr int initialCapacity = 4096; // records, about 34 minutes of polling at 2 Hz
constexpr int64_t growthFactor = 4;

// QVector keeps its size in an int and allocates at most INT_MAX bytes per block, header
// included; the double sequences reach that first, at about 268 million records.
constexpr int maxRecords = (std::numeric_limits<int>::max() - 64) / int(sizeof(double));
} // namespace

MeasurementData::MeasurementData(QObject *parent)
    : QObject(parent)
{
}

bool MeasurementData::append(const QDateTime &timestamp, uint32_t frameNr, uint16_t systemState,
                             double T, double rho, double nu, double eta, double nuUc)
{
    QMutexLocker locker(&mutex);

    // An invalid date-time has no place in the time order, and as the first record it would make
    // firstTime() report an empty store.
    if (!timestamp.isValid()) {
        qWarning() << "MeasurementData: invalid timestamp, record not stored";
        return false;
    }
    // QDateTime compares the instants, so the hour that repeats when daylight saving time ends
    // is not mistaken for going back in time. Between two local times with the same daylight
    // saving state it compares the stored milliseconds directly, which keeps this at about 10 ns
    // where converting to milliseconds since the epoch costs a mktime() call (0.3 to 1.5 us).
    if (!timestamps.isEmpty() && timestamp < timestamps.constLast()) {
        qWarning().noquote() << "MeasurementData: new timestamp" << timestamp.toString(logTimeFormat)
                             << "is older than last data time"
                             << timestamps.constLast().toString(logTimeFormat);
        return false;
    }

    if (timestamps.size() == timestamps.capacity()) {
        if (timestamps.size() >= maxRecords) {
            qWarning() << "MeasurementData: store is full, record not stored";
            return false;
        }
        reserveMore();
    }
    timestamps.append(timestamp);
    this->frameNr.append(frameNr);
    this->systemState.append(systemState);
    this->T.append(T);
    this->rho.append(rho);
    this->nu.append(nu);
    this->eta.append(eta);
    this->nuUc.append(nuUc);
    return true;
}

void MeasurementData::clear()
{
    QMutexLocker locker(&mutex);
    // Not QVector::clear(), which keeps the capacity: after ten million records that would hold
    // on to more than half a gigabyte.
    releaseAll(timestamps);
    releaseAll(frameNr);
    releaseAll(systemState);
    releaseAll(T);
    releaseAll(rho);
    releaseAll(nu);
    releaseAll(eta);
    releaseAll(nuUc);
}

void MeasurementData::reserveMore()
{
    const int capacity = int(std::min<int64_t>(
        maxRecords, std::max<int64_t>(initialCapacity, timestamps.size() * growthFactor)));
    timestamps.reserve(capacity);
    frameNr.reserve(capacity);
    systemState.reserve(capacity);
    T.reserve(capacity);
    rho.reserve(capacity);
    nu.reserve(capacity);
    eta.reserve(capacity);
    nuUc.reserve(capacity);
}

QDateTime MeasurementData::firstTime() const
{
    return timestamps.isEmpty() ? QDateTime() : timestamps.constFirst();
}

QDateTime MeasurementData::lastTime() const
{
    return timestamps.isEmpty() ? QDateTime() : timestamps.constLast();
}

int64_t MeasurementData::timeSpanMs() const
{
    return timestamps.isEmpty() ? 0 : timestamps.constFirst().msecsTo(timestamps.constLast());
}
