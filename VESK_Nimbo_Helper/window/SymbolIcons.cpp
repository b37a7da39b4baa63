#include "VESK_Nimbo_Helper/window/SymbolIcons.h"

#include <array>
#include <cmath>
#include <numbers>
#include <utility>

#include <QApplication>
#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QStyle>

namespace vesk::host::window {

namespace {

enum class Drawn { checkmarkCircle, exclamationCircle, dottedCircle, phoneForward, phoneSlash };

// A phone's outline standing in the left of `box`, a unit square scaled
// to the icon.
void drawPhone(QPainter &painter, const QRectF &box, double unit) {
  const QRectF body(box.left() + 0.16 * unit, box.top() + 0.06 * unit, 0.44 * unit, 0.88 * unit);
  painter.drawRoundedRect(body, 0.1 * unit, 0.1 * unit);
  painter.drawLine(QPointF(body.center().x() - 0.07 * unit, body.top() + 0.1 * unit),
                   QPointF(body.center().x() + 0.07 * unit, body.top() + 0.1 * unit));
}

void drawSymbol(QPainter &painter, Drawn symbol, const QRectF &rect, const QColor &colour) {
  const double unit = std::min(rect.width(), rect.height());
  const QRectF box(rect.center().x() - unit / 2, rect.center().y() - unit / 2, unit, unit);
  painter.setRenderHint(QPainter::Antialiasing);
  QPen pen(colour, std::max(1.0, 0.09 * unit), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  const QRectF disc = box.adjusted(0.06 * unit, 0.06 * unit, -0.06 * unit, -0.06 * unit);
  switch (symbol) {
  case Drawn::checkmarkCircle:
  case Drawn::exclamationCircle: {
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawEllipse(disc);
    // The mark is cut out of the disc, as the filled symbols are.
    painter.setCompositionMode(QPainter::CompositionMode_Clear);
    QPen mark(Qt::black, std::max(1.0, 0.11 * unit), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(mark);
    painter.setBrush(Qt::NoBrush);
    if (symbol == Drawn::checkmarkCircle) {
      QPainterPath tick;
      tick.moveTo(box.left() + 0.3 * unit, box.top() + 0.52 * unit);
      tick.lineTo(box.left() + 0.44 * unit, box.top() + 0.66 * unit);
      tick.lineTo(box.left() + 0.7 * unit, box.top() + 0.36 * unit);
      painter.drawPath(tick);
    } else {
      painter.drawLine(QPointF(box.center().x(), box.top() + 0.27 * unit),
                       QPointF(box.center().x(), box.top() + 0.55 * unit));
      painter.drawPoint(QPointF(box.center().x(), box.top() + 0.72 * unit));
    }
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    break;
  }
  case Drawn::dottedCircle: {
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    const double radius = disc.width() / 2 - 0.04 * unit;
    const double dot = std::max(0.8, 0.055 * unit);
    for (int i = 0; i < 12; ++i) {
      const double angle = i * std::numbers::pi / 6;
      const QPointF centre(box.center().x() + radius * std::cos(angle), box.center().y() + radius * std::sin(angle));
      painter.drawEllipse(centre, dot, dot);
    }
    break;
  }
  case Drawn::phoneForward: {
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    drawPhone(painter, box.translated(-0.1 * unit, 0), unit);
    const double y = box.center().y();
    painter.drawLine(QPointF(box.left() + 0.6 * unit, y), QPointF(box.left() + 0.95 * unit, y));
    painter.drawLine(QPointF(box.left() + 0.82 * unit, y - 0.13 * unit), QPointF(box.left() + 0.95 * unit, y));
    painter.drawLine(QPointF(box.left() + 0.82 * unit, y + 0.13 * unit), QPointF(box.left() + 0.95 * unit, y));
    break;
  }
  case Drawn::phoneSlash: {
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    drawPhone(painter, box.translated(0.1 * unit, 0), unit);
    painter.drawLine(QPointF(box.left() + 0.12 * unit, box.top() + 0.1 * unit),
                     QPointF(box.left() + 0.88 * unit, box.top() + 0.9 * unit));
    break;
  }
  }
}

// Draws one symbol at whatever size is asked, so that the tray and the
// panel get sharp edges at their own scales.
class DrawnSymbolEngine final : public QIconEngine {
public:
  DrawnSymbolEngine(Drawn symbol, std::optional<QColor> colour) : symbol_(symbol), colour_(colour) {}

  // The marks are cut out of the filled discs, so a symbol is drawn on a
  // transparent pixmap of its own before it reaches any other surface.
  void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override {
    const qreal scale = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    QPixmap drawn = pixmap(rect.size() * scale, mode, state);
    drawn.setDevicePixelRatio(scale);
    painter->drawPixmap(rect.topLeft(), drawn);
  }

  QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State) override {
    QColor colour = colour_.value_or(symbol_ == Drawn::checkmarkCircle
                                         ? QColor(0x34, 0xc7, 0x59)
                                         : QApplication::palette().color(QPalette::WindowText));
    if (mode == QIcon::Disabled)
      colour.setAlphaF(0.4f);
    QPixmap pixmap(size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    drawSymbol(painter, symbol_, QRectF(QPointF(0, 0), QSizeF(size)), colour);
    return pixmap;
  }

  QIconEngine *clone() const override { return new DrawnSymbolEngine(symbol_, colour_); }

private:
  Drawn symbol_;
  std::optional<QColor> colour_;
};

} // namespace

QIcon symbolIcon(std::string_view symbol, std::optional<QColor> colour) {
  static constexpr std::array<std::pair<std::string_view, Drawn>, 5> drawn{{
      {"checkmark.circle.fill", Drawn::checkmarkCircle},
      {"exclamationmark.circle.fill", Drawn::exclamationCircle},
      {"circle.dotted", Drawn::dottedCircle},
      {"iphone.and.arrow.forward", Drawn::phoneForward},
      {"iphone.slash", Drawn::phoneSlash},
  }};
  for (const auto &[name, shape] : drawn)
    if (name == symbol)
      return QIcon(new DrawnSymbolEngine(shape, colour));
  // The style's own pixmaps, so that no image file ships with the host.
  static constexpr std::array<std::pair<std::string_view, QStyle::StandardPixmap>, 13> table{{
      {"square.grid.2x2", QStyle::SP_FileDialogListView},
      {"iphone", QStyle::SP_DriveNetIcon},
      {"lock.shield", QStyle::SP_DialogYesButton},
      {"waveform", QStyle::SP_MediaVolume},
      {"macbook.and.iphone", QStyle::SP_ComputerIcon},
      {"apple.terminal", QStyle::SP_FileDialogDetailedView},
      {"asterisk", QStyle::SP_FileDialogInfoView},
      {"cursorarrow", QStyle::SP_ArrowUp},
      {"puzzlepiece.extension", QStyle::SP_FileDialogNewFolder},
      {"waveform.path.ecg.rectangle", QStyle::SP_MessageBoxInformation},
      {"chevron.left", QStyle::SP_ArrowBack},
      {"chevron.right", QStyle::SP_ArrowForward},
      {"plus", QStyle::SP_FileDialogNewFolder},
  }};
  for (const auto &[name, pixmap] : table)
    if (name == symbol)
      return QApplication::style()->standardIcon(pixmap);
  return {};
}

} // namespace vesk::host::window
