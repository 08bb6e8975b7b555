#pragma once

#include <QString>
#include <QWidget>

// One line of text that changes often, such as a value or a time read out twice a second. A label
// asks the window to lay itself out again at every new text, and the tab widget answers that by
// repainting the whole page; this line keeps the size its sample text gives it, so a new text
// repaints the line alone. Text wider than the line is cut with an ellipsis.
class TextLine : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(QString text READ text WRITE setText)
    Q_PROPERTY(QString sampleText READ sampleText WRITE setSampleText)
    Q_PROPERTY(Qt::Alignment alignment READ alignment WRITE setAlignment)

public:
    explicit TextLine(QWidget *parent = nullptr);

    QString text() const { return shown; }
    void setText(const QString &text);
    // The text whose size the line asks for; the text itself when none is given.
    QString sampleText() const { return sample; }
    void setSampleText(const QString &text);
    Qt::Alignment alignment() const { return align; }
    void setAlignment(Qt::Alignment alignment);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    // A new font is a new size.
    void changeEvent(QEvent *event) override;

private:
    QString shown;
    QString sample;
    Qt::Alignment align = Qt::AlignLeft | Qt::AlignVCenter;
};
