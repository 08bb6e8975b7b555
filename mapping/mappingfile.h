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

// The nine keys; a missing key or one that is no number reads as 0, and so does every key of a
// file that cannot be read. relFitError is NaN: a loaded mapping comes without its data.
MappingParameters loadMappingFile(const QString &fileName);
