#pragma once

#include <QEvent>
#include <QScrollArea>
#include <QScrollBar>

// The body of a tall tab. On a screen with room for it the tab looks and sizes as without it;
// on a low one (a 1366 x 768 laptop) the tab's lower part scrolls into view instead of the
// window growing past the bottom of the screen, where its status bar would be out of reach.
// Only vertically: the width is always the contents' own.
class PageScrollArea : public QScrollArea
{
public:
    explicit PageScrollArea(QWidget *parent = nullptr) : QScrollArea(parent)
    {
        setWidgetResizable(true);
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // Tab goes from field to field; the area itself takes no focus, and scrolls to
        // whichever field gets it.
        setFocusPolicy(Qt::NoFocus);
    }

    // The contents' own size, not the few dozen lines a scroll area asks for by default, so
    // that the window opens as large as its tabs want where the screen allows.
    QSize sizeHint() const override
    {
        const int frame = 2 * frameWidth();
        return widget() ? widget()->sizeHint() + QSize(frame, frame) : QScrollArea::sizeHint();
    }

    // As low as a scroll area may be, as narrow as the contents may be beside a scroll bar.
    QSize minimumSizeHint() const override
    {
        QSize size = QScrollArea::minimumSizeHint();
        if (widget())
            size.setWidth(widget()->minimumSizeHint().width() + 2 * frameWidth()
                          + verticalScrollBar()->sizeHint().width());
        return size;
    }

protected:
    // Contents that grow later (the sensor's texts, once connected) widen the window as they did
    // without the area: a change of the contents' size reaches the viewport as a layout request,
    // and the area's own size hints, which follow the contents', are asked for again.
    bool viewportEvent(QEvent *event) override
    {
        if (event->type() == QEvent::LayoutRequest)
            updateGeometry();
        return QScrollArea::viewportEvent(event);
    }
};
