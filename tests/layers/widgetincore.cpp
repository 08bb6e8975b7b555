// Not built: the layer check is run on this file as if it belonged to the core, and must refuse it.
#include "data/measurementdata.h"
#include "plot/plotwidget.h"

#include <QPainter>
#include <QString>
#include <QtWidgets/QWidget>
