#pragma once

#include <QEventLoop>
#include <QMetaObject>

#include <thread>

// Runs work() on a thread of its own and returns its result, while the calling thread's event
// loop goes on: for a long step of a library that cannot be cut into slices between which the
// event loop runs. work() must touch nothing that the event loop's handlers touch meanwhile.
template <typename Work>
auto runBesideEventLoop(Work work) -> decltype(work())
{
    decltype(work()) result{};
    QEventLoop loop;
    std::thread worker([&] {
        result = work();
        // Queued, so that it ends the loop even when the work is done before the loop starts.
        QMetaObject::invokeMethod(&loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
    });
    loop.exec();
    // A loop that ended early, because the application quits, waits here for the work.
    worker.join();
    return result;
}
