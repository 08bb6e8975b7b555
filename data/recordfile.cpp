/*
 * Appends measurement records one at a time to a CSV file or a new journal file, each written by
 * an AppendingFile. openCsv() or openJournal() must succeed first. openCsv() checks an existing
 * file, cuts off a cut last line and reads the last record so that append() can compare with it.
 * append() leaves out a record with the last frame number, and for one older than the last it
 * closes the current writer, keeps it in earlierFiles and goes on in a new file. The record counts
 * add the current writer to earlierFiles, and finish() drains them all within one deadline.
 */
#include "data/recordfile.h"

#include "data/recordingjournal.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// A file of ours names its columns within its first lines: the header takes about 120 bytes.
constexpr int headSize = 1024;
// The end of a file read for its last whole line and last record: many lines of up to
// maxCsvRecordLineLength (about 1.6 kB, 65 bytes as a rule).
constexpr qint64 tailSize = 64 * 1024;
// "name-2.csv" to "name-9999.csv": beyond that something else is wrong.
constexpr int lastSuffixNumber = 9999;

QString systemErrorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Up to size bytes of fd from offset; fewer at the file's end or on an error.
QByteArray readAt(int fd, qint64 offset, qint64 size)
{
    QByteArray bytes(int(size), Qt::Uninitialized);
    qint64 done = 0;
    while (done < size) {
        // pread() leaves the file offset alone and reads at offset + done, so a short read goes on
        // from where it stopped; EINTR is tried again, and 0 (end of file) or an error ends the
        // loop.
        const ssize_t count = ::pread(fd, bytes.data() + done, size_t(size - done), off_t(offset + done));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        done += count;
    }
    // The callers tell a short read by the size: asking 1024 bytes of a 300-byte file gives 300.
    bytes.truncate(int(done));
    return bytes;
}

QString timeText(const QDateTime &time)
{
    return time.toString(csvTimestampFormat);
}
} // namespace

RecordFile::RecordFile(const Options &options, QObject *parent)
    : QObject(parent)
    , options(options)
{
}

RecordFile::~RecordFile()
{
    finish();
}

bool RecordFile::openCsv(const QString &fileName, QString *error)
{
    const QString shown = QDir::toNativeSeparators(fileName);
    // A second open is refused, and the file already open keeps its records.
    if (mode != Mode::Closed) {
        *error = QStringLiteral("cannot open ") + shown + QStringLiteral(": records go to ")
                 + QDir::toNativeSeparators(this->fileName()) + QStringLiteral(" already");
        return false;
    }
    const QString notRegular = shown + QStringLiteral(" is not a regular file");
    const QFileInfo info(fileName);
    // Checked by name first; the fstat() below checks again on what open() really opened, should
    // the path have changed in between.
    if (info.exists() && !info.isFile()) {
        *error = notRegular;
        return false;
    }
    // O_NOCTTY: should a terminal take the file's place meanwhile, it does not become ours.
    const int fd = ::open(QFile::encodeName(fileName).constData(),
                          O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        *error = QStringLiteral("cannot open ") + shown + QStringLiteral(": ") + systemErrorText(errno);
        return false;
    }
    // Every failure after open() goes through here, so that no descriptor is left open.
    const auto refuse = [fd, error](const QString &text) {
        ::close(fd);
        *error = text;
        return false;
    };
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        return refuse(notRegular);

    const qint64 size = status.st_size;
    QByteArray first;
    // A new or empty file starts with the header.
    if (size == 0) {
        first = csvHeader(options.applicationName, options.companyName);
    } else {
        // Appending, as after a restart of the service: only to a file of ours, and after its
        // last whole line. A line cut by a power failure would otherwise run into the next one.
        if (!readAt(fd, 0, headSize).contains(csvColumnLine)) {
            return refuse(shown + QStringLiteral(" is not a CSV file of this application; records "
                                                 "are not appended to it"));
        }
        // For a 100,000-byte file tailStart is 34,464 and the last 65,536 bytes are read; a
        // 10,000-byte file is read whole from 0.
        const qint64 tailStart = std::max<qint64>(0, size - tailSize);
        QByteArray tail = readAt(fd, tailStart, size - tailStart);
        // A short read counts as a failure: the cut line could not be told safely.
        if (tail.size() != size - tailStart)
            return refuse(QStringLiteral("cannot read ") + shown + QStringLiteral(": ") + systemErrorText(errno));
        if (!tail.endsWith('\n')) {
            const int lastEnd = tail.lastIndexOf('\n');
            // With no line end lastEnd is -1 and mid(0) is the whole tail, so a file holding only
            // the header without its final line end matches too.
            if (tail.mid(lastEnd + 1) == csvColumnLine) {
                // The header's last line lacks only its line end.
                first = "\n";
            } else {
                if (lastEnd < 0)
                    return refuse(QStringLiteral("cannot remove the cut last line of ") + shown
                                  + QStringLiteral(": no line ends in its last 64 kB"));
                // Cuts the file just after its last line end: a tail "a\nbc" read from 0 has
                // lastEnd 1 and keeps "a\n".
                if (::ftruncate(fd, off_t(tailStart + lastEnd + 1)) != 0)
                    return refuse(QStringLiteral("cannot remove the cut last line of ") + shown
                                  + QStringLiteral(": ") + systemErrorText(errno));
                qWarning().noquote() << "RecordFile: the cut last line of" << shown << "was removed";
                tail.truncate(lastEnd + 1);
            }
        }
        // A tail that starts inside the file may start inside a line.
        readLastRecord(tail, tailStart > 0);
    }
    // startWriter() leaves fd open when it fails, so refuse() closes it.
    if (!startWriter(fileName, fd, first))
        return refuse(notRegular);
    // The mode is set only on success: a failed open leaves the file Closed and may be tried
    // again.
    mode = Mode::Csv;
    givenName = fileName;
    return true;
}

bool RecordFile::openJournal(const QString &folder, QString *error)
{
    if (mode != Mode::Closed) {
        *error = QStringLiteral("cannot open a journal in ") + QDir::toNativeSeparators(folder)
                 + QStringLiteral(": records go to ") + QDir::toNativeSeparators(fileName())
                 + QStringLiteral(" already");
        return false;
    }
    // The absolute folder: createNextFile() and the pruning below use it again.
    givenName = QDir(folder).absolutePath();
    QString name;
    const int fd = RecordingJournal::createFile(givenName, &name, error);
    if (fd < 0)
        return false;
    if (!startWriter(name, fd, csvHeader(options.applicationName, options.companyName))) {
        ::close(fd);
        *error = QStringLiteral("cannot write ") + QDir::toNativeSeparators(name);
        return false;
    }
    mode = Mode::Journal;
    // The pruning comes after the new file is started, and passes its name so that it is never
    // removed.
    RecordingJournal::removeOldFiles(givenName, name);
    return true;
}

RecordFile::Appended RecordFile::append(const MeasurementRecord &record)
{
    // With no file open, or after finish(), the record is only logged.
    if (!writer || finished) {
        qWarning().noquote() << "RecordFile: no file is open for the record of" << timeText(record.timestamp);
        return Appended::Queued;
    }
    // Only the frame number is compared: a restart that reads frame 4711 again after a stored 4711
    // writes nothing and leaves the last values as they are.
    if (haveLast && record.frameNr == lastFrameNr) {
        qInfo().noquote() << "RecordFile: measurement" << record.frameNr << "is in"
                          << QDir::toNativeSeparators(fileName()) << "already";
        return Appended::Repeat;
    }
    Appended result = Appended::Queued;
    // Only a strictly older time starts a new file; an equal one stays in the same file.
    if (haveLast && record.timestamp < lastTime) {
        const QString current = QDir::toNativeSeparators(fileName());
        const QString older = QStringLiteral("RecordFile: the record of %1 is older than the last one in %2 (%3)")
                                  .arg(timeText(record.timestamp), current, timeText(lastTime));
        QString name;
        QString error;
        const int fd = createNextFile(&name, &error);
        if (fd < 0) {
            // Kept all the same: an import leaves out the lines older than the one before them,
            // but they are in the file.
            qWarning().noquote() << older + QStringLiteral(", and no file can take it (") + error
                                        + QStringLiteral("): it goes into ") + current;
        } else {
            qWarning().noquote() << older + QStringLiteral(": the clock went back; records go on in ")
                                        + QDir::toNativeSeparators(name);
            // The closed writer is kept, so that its waiting records are still written and its
            // counts stay in the totals.
            writer->close();
            earlierFiles.push_back(std::move(writer));
            if (!startWriter(name, fd, csvHeader(options.applicationName, options.companyName))) {
                ::close(fd);
                writer = std::move(earlierFiles.back());
                earlierFiles.pop_back();
            } else {
                // Each new journal file prunes the folder again, as openJournal() does.
                if (mode == Mode::Journal)
                    RecordingJournal::removeOldFiles(givenName, name);
                result = Appended::NewFile;
            }
        }
    }
    char line[maxCsvRecordLineLength];
    const int length = formatter.format(line, record);
    // One record for the counts; the header is appended with 0, so it never counts.
    writer->append(QByteArray(line, length), 1);
    // Updated for whichever file took the record, so the next comparison is against this one.
    haveLast = true;
    lastTime = record.timestamp;
    lastFrameNr = record.frameNr;
    return result;
}

QString RecordFile::fileName() const
{
    return writer ? writer->fileName() : QString();
}

qint64 RecordFile::recordsInFile() const
{
    return total(&AppendingFile::recordsWritten);
}

qint64 RecordFile::recordsWaiting() const
{
    return total(&AppendingFile::recordsPending);
}

qint64 RecordFile::recordsDropped() const
{
    return total(&AppendingFile::recordsDropped);
}

// Reads one count through the member pointer from the current writer and adds it from every
// earlier file.
qint64 RecordFile::total(qint64 (AppendingFile::*count)() const) const
{
    qint64 records = writer ? (writer.get()->*count)() : 0;
    for (const auto &file : earlierFiles)
        records += (file.get()->*count)();
    return records;
}

bool RecordFile::finish()
{
    // A second call, as from the destructor, gives the first result without waiting again.
    if (finished)
        return finishedWhole;
    finished = true;
    // One deadline for all files: with a 5000 ms timeout and an earlier file that takes 3000 ms,
    // the current writer gets about the 2000 ms left.
    const QDeadlineTimer deadline(options.timing.finishTimeoutMs);
    finishedWhole = true;
    const auto finishFile = [&](AppendingFile &file) {
        if (file.finish(int(deadline.remainingTime())))
            return;
        finishedWhole = false;
        // Tells records left in memory apart from a file whose records were written but not
        // flushed.
        if (file.recordsPending() > 0)
            qWarning().noquote() << "RecordFile:" << file.recordsPending() << "records could not be written to"
                                 << QDir::toNativeSeparators(file.fileName());
        else
            qWarning().noquote() << "RecordFile:" << QDir::toNativeSeparators(file.fileName())
                                 << "could not be flushed to disk";
    };
    for (const auto &file : earlierFiles)
        finishFile(*file);
    if (writer) {
        finishFile(*writer);
        // As the window's journal: a journal file without a record is not kept.
        if (mode == Mode::Journal && finishedWhole && writer->recordsWritten() == 0)
            QFile::remove(writer->fileName());
    }
    return finishedWhole;
}

bool RecordFile::startWriter(const QString &name, int fd, const QByteArray &first)
{
    // The header goes in before start(), so it is the first bytes of the file; its count 0 keeps
    // it out of recordsWritten.
    auto file = std::make_unique<AppendingFile>(options.timing);
    file->setPendingLimit(options.pendingLimitBytes);
    if (!first.isEmpty())
        file->append(first, 0);
    // The AppendingFile is dropped here and fd stays open for the caller to close.
    if (!file->start(name, fd))
        return false;
    // The owner says these in its log, in its words.
    connect(file.get(), &AppendingFile::failed, this, &RecordFile::failed);
    connect(file.get(), &AppendingFile::resumed, this, &RecordFile::resumed);
    writer = std::move(file);
    formatter = CsvRecordFormatter();
    return true;
}

int RecordFile::createNextFile(QString *name, QString *error)
{
    // In journal mode the next file is simply a new journal file in the folder.
    if (mode == Mode::Journal) {
        const int fd = RecordingJournal::createFile(givenName, name, error);
        return fd;
    }
    const QFileInfo given(givenName);
    // "/data/log.csv" gives stem "/data/log" and suffix ".csv", so the candidates are
    // "/data/log-2.csv", "/data/log-3.csv" and so on.
    const QString stem = given.dir().filePath(given.completeBaseName());
    const QString suffix = given.suffix().isEmpty() ? QString() : QLatin1Char('.') + given.suffix();
    for (int number = 2; number <= lastSuffixNumber; ++number) {
        const QString candidate = stem + QLatin1Char('-') + QString::number(number) + suffix;
        // O_EXCL: a file that is there already, whatever it holds, is not this one.
        const int fd = ::open(QFile::encodeName(candidate).constData(),
                              O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd >= 0) {
            *name = candidate;
            return fd;
        }
        // Any error other than the name being taken ends the search, since the next name would
        // fail the same way.
        if (errno != EEXIST) {
            *error = QStringLiteral("cannot create ") + QDir::toNativeSeparators(candidate)
                     + QStringLiteral(": ") + systemErrorText(errno);
            return -1;
        }
    }
    *error = QStringLiteral("every name up to ") + QDir::toNativeSeparators(stem)
             + QStringLiteral("-%1").arg(lastSuffixNumber) + suffix + QStringLiteral(" is taken");
    return -1;
}

void RecordFile::readLastRecord(const QByteArray &tail, bool startsInsideALine)
{
    CsvLineParser parser;
    MeasurementRecord record;
    int end = tail.size();
    // Whole lines only: the file ends with a line end here.
    if (end > 0 && tail.at(end - 1) == '\n')
        --end;
    while (end > 0) {
        // lastIndexOf() gives -1 when no line end is left, so start becomes 0, the start of the
        // tail.
        const int start = tail.lastIndexOf('\n', end - 1) + 1;
        // The tail's first line may be the end of a longer one; it is not parsed, and then no last
        // record is known.
        if (start == 0 && startsInsideALine)
            return;
        std::string_view line(tail.constData() + start, size_t(end - start));
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // Lines that are no record (the header, empty lines) are passed over, going backwards.
        if (parser.parse(line, &record) == CsvLine::Record) {
            haveLast = true;
            lastTime = record.timestamp;
            lastFrameNr = record.frameNr;
            return;
        }
        // Moves onto the line end before this line; from start 0 it becomes -1 and the loop ends.
        end = start - 1;
    }
}
