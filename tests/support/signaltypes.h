#pragma once

#include "modbus/sensorprotocol.h"

#include <QMetaType>
#include <QVector>

#include <cstdint>

// The tabs' and the link's signals name these types as written ("QVector<uint16_t>", "uint8_t"),
// and a QSignalSpy looks the arguments up by those names.
inline void registerSignalTypes()
{
    qRegisterMetaType<QVector<uint16_t>>("QVector<uint16_t>");
    qRegisterMetaType<uint16_t>("uint16_t");
    qRegisterMetaType<uint8_t>("uint8_t");
    qRegisterMetaType<uint32_t>("uint32_t");
    qRegisterMetaType<LockedWrite>("LockedWrite");
    qRegisterMetaType<LockedWriteResult>("LockedWriteResult");
}
