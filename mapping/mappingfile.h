#pragma once

#include "mapping/mappingmodel.h"

#include <QString>

// The mapping parameter file (*.iuc): an INI file whose general section holds T1, nuRef1, T2,
// nuRef2, A, B, C, k and alpha as numbers, written and read with the toolkit's settings class.
// NaN (no model) is written as the settings class writes it and reads back as NaN. The fit error
// is not kept.

// The name with ".iuc" appended unless it already ends in exactly ".iuc" (case matters:
// "map.IUC" becomes "map.IUC.iuc").
QString withMappingFileSuffix(const QString &fileName);

// Sets the nine keys; other keys of an existing file stay. False when the file could not be
// written.
bool saveMappingFile(const QString &fileName, const MappingParameters &parameters);

// What a load found: the parameters, or why the file was refused.
struct LoadedMapping
{
    MappingParameters parameters;
    // Empty when the file holds a mapping the sensor may be given; otherwise the reason, for the
    // user, and parameters is of no use.
    QString problem;
};

// The nine keys. k and alpha must be there, be numbers and pass mappingParameterProblem: a file
// that cannot be read, is no mapping file or holds an unusable mapping is refused rather than
// read as the mapping k = 0, which the sensor would be given. A missing or unreadable value of
// the other keys reads as 0. relFitError is NaN: a loaded mapping comes without its data.
LoadedMapping loadMappingFile(const QString &fileName);
