#pragma once

#include <QString>

#include <functional>
#include <memory>

// How far an export has come, for whoever shows it, and whether the user wants it stopped. The
// store calls it between batches of records, every 50 ms; the event loop must run inside
// update(), so that the poll goes on recording while a long export writes.
class ExportProgress
{
public:
    virtual ~ExportProgress() = default;

    // Before the first record: how many will be written.
    virtual void start(int total) = 0;
    // Records written so far; false when the user asked to stop.
    virtual bool update(int written) = 0;
    // Every record is written; what is left (compressing a workbook) can no longer be stopped.
    virtual void finishing() = 0;
};

// What an export is, for the title of whatever shows its progress.
struct ExportProgressKind
{
    QString title;
    // A step that cannot be stopped follows the last record (the workbook's compression): the
    // progress stays up until the export is destroyed.
    bool finishingStep = false;
};

using ExportProgressFactory = std::function<std::unique_ptr<ExportProgress>(const ExportProgressKind &)>;

// Runs the event loop at every update and never stops an export: what a process without a
// window gets.
class EventLoopProgress : public ExportProgress
{
public:
    void start(int) override {}
    bool update(int written) override;
    void finishing() override {}
};
