#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <ctime>

// Puts the process in another time zone for the life of the object, and the previous zone back
// afterwards.
class LocalZone
{
public:
    explicit LocalZone(const QByteArray &zone)
        : hadZone(qEnvironmentVariableIsSet("TZ")), previous(qgetenv("TZ"))
    {
        qputenv("TZ", zone);
        tzset();
    }
    ~LocalZone()
    {
        if (hadZone)
            qputenv("TZ", previous);
        else
            qunsetenv("TZ");
        tzset();
    }

private:
    bool hadZone;
    QByteArray previous;
};
