#pragma once

#include <QDateTime>
#include <QWheelEvent>
#include <QWidget>

#include <cstdint>

class MeasurementData;

namespace Ui {
class TimePlotForm;
}

// The frame of the Live Data tab's time plot: how much time is visible (an entry, or a zoom by
// Ctrl+wheel or to the selection), where in the recorded history (a scroll bar, or the wheel over
// the plot), and which quantities are drawn. While the scroll bar stands at its right end the
// window follows the newest record; scrolled back, it stays where it was put as records arrive,
// which the text above the plot says, beside a Follow button. Above the plot too: the window's
// times and the selection's.
class TimePlotForm : public QWidget
{
    Q_OBJECT

public:
    // Bits of visibleGraphs(), one per curve.
    static constexpr uint32_t temperatureBit = 1;
    static constexpr uint32_t densityBit = 2;
    static constexpr uint32_t kinematicViscosityBit = 4;
    static constexpr uint32_t dynamicViscosityBit = 8;
    static constexpr uint32_t mappedViscosityBit = 16;

    // The plot group of the settings file: the smallest value span each band shows. Read only;
    // a user adds them by hand to calm a band whose data barely change.
    static const QString settingsGroup;
    static const QString nuMinRangeKey; // both kinematic viscosities, cSt
    static const QString etaMinRangeKey; // mPa·s
    static const QString rhoMinRangeKey; // kg/m³
    static const QString TMinRangeKey; // °C
    static constexpr double defaultNuMinRange = 1;
    static constexpr double defaultEtaMinRange = 1;
    static constexpr double defaultRhoMinRange = 10;
    static constexpr double defaultTMinRange = 1;

    // The visible-time entries of comboBox_time; durations in the scroll bar's unit of 100 ms.
    static constexpr int visibleTimeCount = 8;
    static constexpr int scrollUnitMs = 100;
    static int visibleTimeUnits(int index);

    explicit TimePlotForm(QWidget *parent = nullptr);
    ~TimePlotForm() override;

    // The store to draw; not owned. Null is ignored.
    void setMeasurementData(MeasurementData *data);
    // An index outside the entries keeps the current one.
    void setVisibleTimeIndex(int index);
    int visibleTimeIndex() const;
    // Checks the boxes of the set bits; the mapped viscosity only while viscosity mapping is on.
    void setVisibleGraphs(uint32_t mask);
    uint32_t visibleGraphs() const;
    // Recomputes the scroll bar and the window, after new records or an import.
    void updateTimeRange();
    // Shows the newest records again and keeps them in view as more arrive.
    void follow();
    bool isFollowing() const { return followNewest; }
    // The window's length in the scroll bar's unit: the visible-time entry's, or the zoom's.
    qint64 windowUnits() const;
    // The shortest and the longest window a zoom gives.
    static constexpr qint64 minZoomUnits = 10; // 1 s
    static qint64 maxZoomUnits() { return visibleTimeUnits(visibleTimeCount - 1); }
    // The plot as it shows now into a PNG picture or, for a name ending in .svg, an SVG drawing.
    // Empty when saved, otherwise why not.
    QString savePicture(const QString &fileName);

    // The plot's wheel events, handed to the scroll bar as if they had happened there; with Ctrl
    // held, a zoom of the time around the pointer. Not a slot: connected by pointer, because a
    // slot named on_... without a matching child would draw a warning from connecting slots by
    // name.
    void on_wheelEventReceived(QWheelEvent *event);

signals:
    void selectionChanged(QDateTime left, QDateTime right);
    // The curves shown changed (the bits above).
    void visibleGraphsChanged(uint32_t mask);

public slots:
    // Asks for a PNG or SVG file and saves the plot's picture there; also in the plot's context
    // menu.
    void savePictureAs();
    void on_comboBox_time_currentIndexChanged(int index);
    void on_horizontalScrollBar_time_valueChanged(int value);
    void changeVisableGraphs();
    // The window becomes the selection; back to the visible-time entry; the newest records.
    void on_pushButton_zoomSelection_clicked();
    void on_pushButton_resetZoom_clicked();
    void on_pushButton_follow_clicked();

private:
    Ui::TimePlotForm *ui;
    MeasurementData *store = nullptr;
    // A window of zoomUnits (0: the visible-time entry's length) ending at end, or as near it
    // as the records allow; following when that is the newest record.
    void showWindow(qint64 zoomUnits, const QDateTime &end);
    void zoomAround(QWheelEvent *event);
    void setScrollSteps();
    // The window's times and whether it follows: the texts above the plot that move with it.
    void updateWindowTexts();

    uint32_t visibleGraphMask = 0;
    bool followNewest = true;
    qint64 zoomUnits = 0;
    QDateTime selectedFrom;
    QDateTime selectedTo;
};
