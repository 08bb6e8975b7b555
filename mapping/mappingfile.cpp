#include "mapping/mappingfile.h"

#include <QFileInfo>
#include <QSettings>
#include <QVariant>

#include <utility>

namespace {

const QString suffix = QStringLiteral(".iuc");

// The keys in the order they are written, with the member each one holds.
const std::pair<QString, double MappingParameters::*> keys[] = {
    {QStringLiteral("T1"), &MappingParameters::T1},
    {QStringLiteral("nuRef1"), &MappingParameters::nuRef1},
    {QStringLiteral("T2"), &MappingParameters::T2},
    {QStringLiteral("nuRef2"), &MappingParameters::nuRef2},
    {QStringLiteral("A"), &MappingParameters::A},
    {QStringLiteral("B"), &MappingParameters::B},
    {QStringLiteral("C"), &MappingParameters::C},
    {QStringLiteral("k"), &MappingParameters::k},
    {QStringLiteral("alpha"), &MappingParameters::alpha},
};

} // namespace

QString withMappingFileSuffix(const QString &fileName)
{
    return fileName.endsWith(suffix, Qt::CaseSensitive) ? fileName : fileName + suffix;
}

bool saveMappingFile(const QString &fileName, const MappingParameters &parameters)
{
    QSettings file(fileName, QSettings::IniFormat);
    for (const auto &key : keys)
        file.setValue(key.first, parameters.*key.second);
    file.sync();
    return file.status() == QSettings::NoError;
}

LoadedMapping loadMappingFile(const QString &fileName)
{
    LoadedMapping loaded;
    // The settings class reads a missing or unreadable file as an empty one.
    const QFileInfo info(fileName);
    if (!info.isFile() || !info.isReadable()) {
        loaded.problem = QStringLiteral("The file %1 cannot be read.").arg(info.fileName());
        return loaded;
    }

    const QSettings file(fileName, QSettings::IniFormat);
    MappingParameters &parameters = loaded.parameters;
    for (const auto &key : keys) {
        // QVariant's conversion reads "nan" back as NaN, and gives 0 for text that is no number.
        const QVariant value = file.value(key.first);
        bool isNumber = false;
        parameters.*key.second = value.toDouble(&isNumber);
        // Without k and alpha the file is no mapping, and a guess would be written to the
        // sensor; the reference values and the model are only shown.
        const bool required = key.second == &MappingParameters::k
                              || key.second == &MappingParameters::alpha;
        if (!required)
            continue;
        if (!value.isValid()) {
            loaded.problem = QStringLiteral("The file %1 holds no value for %2; it is no "
                                            "mapping parameter file.")
                                 .arg(info.fileName(), key.first);
            return loaded;
        }
        if (!isNumber) {
            loaded.problem = QStringLiteral("The value of %1 in the file %2 is no number: \"%3\".")
                                 .arg(key.first, info.fileName(), value.toString());
            return loaded;
        }
    }
    parameters.relFitError = MappingParameters::none;
    loaded.problem = mappingParameterProblem(parameters.k, parameters.alpha);
    return loaded;
}
