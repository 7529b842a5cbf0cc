#pragma once

#include <QLabel>

// A web address shown as underlined text that the keyboard reaches too: Tab gives it the focus
// frame, Enter or Space opens it, as a click does; a screen reader meets it as a link.
class LinkLabel : public QLabel {
    Q_OBJECT
public:
    explicit LinkLabel(const QString& text, QWidget* parent = nullptr);

signals:
    void activated();

protected:
    void keyPressEvent(QKeyEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void paintEvent(QPaintEvent* e) override;
};
