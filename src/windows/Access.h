#pragma once

#include <QProgressBar>
#include <QString>

#include <initializer_list>

class QLabel;
class QWidget;

// What assistive technology (a screen reader, through AT-SPI on Linux) learns of the windows beyond
// what Qt tells it by itself. Nothing here changes what the windows show.
namespace Access {
// Puts the program's own accessible interfaces in place: windows list no decorative pictures, and
// progress bars report in steps. Once, before the first window is made; every window asks.
void install();
// A picture that only decorates (the logo, an animation): assistive technology never meets it.
void decorative(QWidget* picture);
// Texts that change while their window is open: each new text and each appearance is told, so a
// screen reader can speak it.
void statusTexts(std::initializer_list<QLabel*> labels);
// A picture that says something, in words: its accessible name and its tool tip. With `window`, the
// window's description says it too: a sign that stays while the picture blinks.
void textAlternative(QWidget* picture, const QString& words, QWidget* window = nullptr);
}  // namespace Access

// A progress bar that draws every value it is given but tells assistive technology of its progress in
// whole 5 % steps: Qt's own bar raises an event for each value, and a screen reader would speak every
// block. The value, the range and the text are those drawn; use setRange, not setMinimum/setMaximum.
class StepProgressBar : public QProgressBar {
    Q_OBJECT
public:
    static constexpr int kSteps = 20;

    explicit StepProgressBar(const QString& accessibleName, QWidget* parent = nullptr);

    // Hide QProgressBar's own, which would raise an event for every value.
    void setValue(int value);
    int value() const { return value_; }
    void setRange(int minimum, int maximum);

    QString text() const override;

protected:
    void initStyleOption(QStyleOptionProgressBar* option) const override;

private:
    // The value assistive technology is told of: `value` rounded down to a whole step.
    int stepped(int value) const;

    int value_;
};
