#pragma once

#include <QString>

// What the header of every file a format writes names: the program that wrote it and the
// company. The window passes the customisation's texts; no format reads them by itself.
struct FileOptions
{
    QString applicationName;
    QString companyName;
};
