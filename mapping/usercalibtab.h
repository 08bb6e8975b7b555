#pragma once

#include "mapping/mappingmodel.h"
#include "modbus/sensorprotocol.h"

#include <QDateTime>
#include <QList>
#include <QPointer>
#include <QString>
#include <QVector>
#include <QWidget>

#include <cstdint>

class MeasurementData;
class PlotWidget;

namespace Ui {
class UserCalibTab;
}

// The "Viscosity Mapping" tab: takes a stretch of recorded measurements selected on the Live
// Data plot and one or two reference viscosities, fits the fluid model and derives the mapping
// nu' = k * nu^alpha, shows the result in a plot window, keeps it in a parameter file and writes
// it to the sensor, checking what the sensor reads back.
class UserCalibTab : public QWidget
{
    Q_OBJECT

public:
    explicit UserCalibTab(QWidget *parent = nullptr);
    ~UserCalibTab() override;

    // The mapping as the last calculation, reset or file load left it: what a write sends.
    const MappingParameters &mappingParameters() const { return parameters; }

    // Takes over a time range selected on the Live Data plot. Not declared a slot, although
    // connected like one: the form would look for an object named "selectionChanged" to connect
    // it to by name and warn that there is none.
    void on_selectionChanged(QDateTime left, QDateTime right);

signals:
    void runLockedWrite(LockedWrite plan);

public slots:
    // Every protected write's result; the tab's own carries the mapping's read-back.
    void lockedWriteFinished(LockedWriteResult result);
    void on_pushButton_calibrate_clicked();
    void on_pushButton_resetCalib_clicked();
    void on_pushButton_load_clicked();
    void on_pushButton_save_clicked();
    void on_pushButton_writeTAVO_clicked();

private:
    void clearSelection();
    void showResults();
    void resetMapping();
    void showPlot(TemperatureRange range);
    // The two reference points as the form holds them, into parameters.
    void takeReferenceInputs();
    void warn(const QString &text);

    Ui::UserCalibTab *ui;
    MeasurementData *store;
    QVector<double> selectedT;  // °C
    QVector<double> selectedNu; // cSt
    // The selection's temperature range; a calculation widens it to the range it plots.
    double selectedTMin = 0.0;
    double selectedTMax = 0.0;
    MappingParameters parameters;
    // What the write on its way sends, from Write to TAVO until the link's result.
    bool writing = false;
    MappingParameters written;
    LockedWrite sentWrite;
    // Result windows still open. They free themselves when closed; the rest go with the tab.
    QList<QPointer<PlotWidget>> plotWindows;
};
