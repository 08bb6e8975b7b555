/*
 * Draws one line of text, cut with an ellipsis at the widget's width, and asks layouts for a fixed
 * height of one font line and a width from the sample text, or from the text itself when no sample
 * is set. A new text only repaints when a sample is set; without one it also asks for a new
 * layout, as every sample or font change does.
 */
#include "plot/textline.h"

#include <QEvent>
#include <QPainter>

TextLine::TextLine(QWidget *parent)
    : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void TextLine::setText(const QString &text)
{
    if (text == shown)
        return;
    // Read before shown changes; with a sample set, a new text cannot change the size hint, so the
    // layout is left alone.
    const bool sizedByText = sample.isEmpty();
    shown = text;
    if (sizedByText)
        updateGeometry();
    update();
}

void TextLine::setSampleText(const QString &text)
{
    sample = text;
    updateGeometry();
}

void TextLine::setAlignment(Qt::Alignment alignment)
{
    align = alignment;
    update();
}

QSize TextLine::sizeHint() const
{
    const QFontMetrics metrics = fontMetrics();
    const QString &sized = sample.isEmpty() ? shown : sample;
    return QSize(metrics.horizontalAdvance(sized) + 2, metrics.height());
}

QSize TextLine::minimumSizeHint() const
{
    // The line may shrink to the width of an ellipsis, which elidedText then draws in place of the
    // text.
    return QSize(fontMetrics().horizontalAdvance(QStringLiteral("...")), fontMetrics().height());
}

void TextLine::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    painter.drawText(rect(), int(align), fontMetrics().elidedText(shown, Qt::ElideRight, width()));
}

void TextLine::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::FontChange)
        updateGeometry();
    QWidget::changeEvent(event);
}
