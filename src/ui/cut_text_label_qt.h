#pragma once
// A one-line label that never cuts a text in the middle of a character: a text
// wider than the label ends in "…", and its tooltip shows it whole. `text()` stays
// the whole text.
#include <QLabel>
#include <QString>

namespace kelvora {

class CutTextLabel : public QLabel {
  Q_OBJECT

 public:
  explicit CutTextLabel(const QString& text, QWidget* parent = nullptr);

  // The text as drawn: whole when it fits, else as much as fits and "…".
  QString shownText() const;
  // The whole text when the label cuts it, else empty.
  QString cutText() const;

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace kelvora
