#pragma once

#include <QString>

class QWidget;

// The widget as it shows now, at its size, into fileName: an SVG drawing when the name ends in
// ".svg", a PNG picture otherwise. Written beside the target and renamed into place once
// complete, like the data exports, and a write-protected target is refused. Empty when saved,
// otherwise why not.
QString savePictureFile(QWidget &widget, const QString &fileName);

// Asks for a PNG or SVG file, starting in the remembered folder, and saves the widget's picture
// there, with a warning when that fails. The file chosen, or empty when none was saved.
QString savePictureAs(QWidget &widget);
