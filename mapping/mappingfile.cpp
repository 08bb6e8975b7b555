#include "mapping/mappingfile.h"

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

MappingParameters loadMappingFile(const QString &fileName)
{
    const QSettings file(fileName, QSettings::IniFormat);
    MappingParameters parameters;
    // QVariant's conversion gives 0 for a missing key and for text that is no number, and reads
    // "nan" back as NaN.
    for (const auto &key : keys)
        parameters.*key.second = file.value(key.first).toDouble();
    parameters.relFitError = MappingParameters::none;
    return parameters;
}
