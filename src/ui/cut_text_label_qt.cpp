/*
 * A label that draws its text cut on the right to the width of its contents and offers the whole
 * text as a tooltip only when the text is cut.
 */
#include "ui/cut_text_label_qt.h"

#include <QHelpEvent>
#include <QPainter>
#include <QStyle>
#include <QToolTip>

namespace kelvora {

CutTextLabel::CutTextLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {}

QString CutTextLabel::shownText() const {
  return fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
}

// An empty result means the whole text fits.
QString CutTextLabel::cutText() const { return shownText() == text() ? QString() : text(); }

bool CutTextLabel::event(QEvent* event) {
  // An explicitly set tooltip takes precedence and goes through QLabel's own handling.
  if (event->type() == QEvent::ToolTip && toolTip().isEmpty()) {
    const QString whole = cutText();
    if (whole.isEmpty()) {
      QToolTip::hideText();
      event->ignore();
    } else {
      QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), whole, this);
    }
    // The event counts as handled in both branches, so QLabel never shows a tip of its own.
    return true;
  }
  return QLabel::event(event);
}

void CutTextLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // TextSingleLine stops line breaks from wrapping, and shownText() is computed on every paint, so
  // the cut follows resizes.
  style()->drawItemText(&painter, contentsRect(), static_cast<int>(alignment()) | Qt::TextSingleLine, palette(),
                        isEnabled(), shownText(), foregroundRole());
}

}  // namespace kelvora
