#include "boxshadow.h"

#include <QBitmap>
#include <QGraphicsBlurEffect>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QPainter>
#include <QVBoxLayout>
#include <cmath>
#include <cstdlib>

namespace {

const QColor kTransparent(0, 0, 0, 0);

QColor parseColor(const std::string& name) { return QColor::fromString(QLatin1String(name.c_str())); }

void prepare(QPainter& p) {
  p.setWorldMatrixEnabled(false);
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setRenderHint(QPainter::SmoothPixmapTransform, true);
}

QPixmap transparentPixmap(const QSize& size) {
  QPixmap pm(size);
  pm.fill(kTransparent);
  return pm;
}

// Draws a bitmap's set bits in the pen colour (Qt's rule for QBitmap pixmaps).
void drawShape(QPainter& p, int x, int y, const QBitmap& shape, const QColor& colour) {
  p.setPen(colour);
  p.setBackgroundMode(Qt::TransparentMode);
  p.drawPixmap(x, y, shape);
}

// A bitmap set (drawn in the pen colour) where `keep` holds for the pixel.
template <typename Pred>
QBitmap bitmapWhere(const QPixmap& pixmap, Pred keep) {
  const QImage img = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
  QImage mono(img.size(), QImage::Format_MonoLSB);
  mono.setColorTable({QColor(Qt::white).rgb(), QColor(Qt::black).rgb()});
  mono.fill(0);
  for (int y = 0; y < img.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
    for (int x = 0; x < img.width(); ++x) {
      if (keep(line[x])) mono.setPixel(x, y, 1);
    }
  }
  return QBitmap::fromImage(mono);
}

bool isTransparent(QRgb p) { return p == 0; }

int roundHalfAway(double v) { return static_cast<int>(std::round(v)); }

}  // namespace

BoxShadow::BoxShadow(int border, bool smooth) : smooth_(smooth), border_(border) {}

BoxShadow::~BoxShadow() = default;

void BoxShadow::setInsideShadowList(std::vector<ShadowData>&& list) { inside_ = std::move(list); }

void BoxShadow::setOutsideShadowList(std::vector<ShadowData>&& list) {
  outside_ = std::move(list);
  setMaxOffset();
}

void BoxShadow::setMaxOffset() {
  int x = 0;
  int y = 0;
  for (const ShadowData& s : outside_) {
    const int blur = static_cast<int>(s.blurRadius * 2);
    x = std::max(x, blur + std::abs(s.xOffset));
    y = std::max(y, blur + std::abs(s.yOffset));
  }
  indentX_ = x;
  indentY_ = y;
  updateBoundingRect();
}

void BoxShadow::setBorder(int border) { border_ = std::max(border, 0); }

QRectF BoxShadow::boundingRectFor(const QRectF& rect) const {
  return rect.adjusted(-indentX_, -indentY_, indentX_, indentY_);
}

QPixmap BoxShadow::blurPixmap(const QPixmap& pixmap, double radius) {
  QGraphicsScene scene;
  auto* item = new QGraphicsPixmapItem(pixmap);
  auto* blur = new QGraphicsBlurEffect;
  blur->setBlurRadius(radius);
  item->setGraphicsEffect(blur);
  scene.addItem(item);
  QImage image(pixmap.size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(kTransparent);
  QPainter p(&image);
  const QRectF r(0, 0, pixmap.width(), pixmap.height());
  scene.render(&p, r, r, Qt::KeepAspectRatio);
  p.end();
  return QPixmap::fromImage(image);
}

QPixmap BoxShadow::coloredPixmap(const QColor& color, const QPixmap& pixmap) {
  // An image with an alpha channel: a pixmap filled opaque may have none.
  QImage out(pixmap.size(), QImage::Format_ARGB32_Premultiplied);
  out.fill(color);
  QPainter p(&out);
  p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
  p.drawPixmap(0, 0, pixmap);
  p.end();
  return QPixmap::fromImage(out);
}

QPixmap BoxShadow::cutShadow(QPixmap shadow, const QPixmap& cutter, int x, int y) {
  QImage out = shadow.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
  QPainter p(&out);
  p.setCompositionMode(QPainter::CompositionMode_DestinationOut);
  p.drawPixmap(x, y, cutter);
  p.end();
  return QPixmap::fromImage(out);
}

QPixmap BoxShadow::outsideShadow() {
  const QBitmap shape = bitmapWhere(source_, [](QRgb p) { return !isTransparent(p); });
  QPixmap result = transparentPixmap(shape.size());
  for (const ShadowData& s : outside_) {
    QPixmap layer = transparentPixmap(shape.size());
    {
      QPainter p(&layer);
      prepare(p);
      drawShape(p, s.xOffset, s.yOffset, shape, parseColor(s.color));
    }
    const QPixmap blurred = blurPixmap(layer, s.blurRadius);
    QPainter p(&result);
    prepare(p);
    p.drawPixmap(0, 0, blurred);
  }
  result.setMask(bitmapWhere(source_, isTransparent));
  return result;
}

QPixmap BoxShadow::insideShadow() {
  const QBitmap shape = bitmapWhere(source_, [](QRgb p) { return !isTransparent(p); });
  QPixmap result = transparentPixmap(shape.size());
  for (const ShadowData& s : inside_) {
    const QColor colour = parseColor(s.color);
    const QColor mask(colour.name() == QLatin1String("#000000") ? "#FFFFFF" : "#000000");
    QPixmap layer = transparentPixmap(shape.size());
    {
      QPainter p(&layer);
      prepare(p);
      drawShape(p, 0, 0, shape, colour);
      drawShape(p, s.xOffset, s.yOffset, shape, mask);
    }
    const QBitmap crescent = bitmapWhere(layer, [&](QRgb p) { return p == colour.rgba(); });
    layer.fill(kTransparent);
    {
      QPainter p(&layer);
      prepare(p);
      drawShape(p, 0, 0, crescent, colour);
    }
    const QPixmap blurred = blurPixmap(layer, s.blurRadius);
    QPainter p(&result);
    prepare(p);
    p.drawPixmap(0, 0, blurred);
  }
  result.setMask(shape);
  return result;
}

QPixmap BoxShadow::smoothOutsideShadow() {
  const int w = source_.width();
  const int h = source_.height();
  QPixmap result = transparentPixmap(source_.size());
  for (const ShadowData& s : outside_) {
    QPixmap layer = transparentPixmap(source_.size());
    {
      QPainter p(&layer);
      prepare(p);
      p.drawPixmap(QRect(s.xOffset, s.yOffset, w, h), coloredPixmap(parseColor(s.color), source_));
    }
    const QPixmap blurred = blurPixmap(layer, s.blurRadius);
    QPainter p(&result);
    prepare(p);
    p.drawPixmap(QRect(0, 0, w, h), blurred);
  }
  QPainter p(&result);
  prepare(p);
  p.setCompositionMode(QPainter::CompositionMode_DestinationOut);
  p.drawPixmap(QRect(0, 0, w, h), source_);
  p.end();
  return result;
}

QPixmap BoxShadow::smoothInsideShadow() {
  const int w = source_.width();
  const int h = source_.height();
  QPixmap result = transparentPixmap(source_.size());
  for (const ShadowData& s : inside_) {
    const QPixmap cut = cutShadow(coloredPixmap(parseColor(s.color), source_), source_, s.xOffset / 2, s.yOffset / 2);
    QPixmap layer = transparentPixmap(source_.size());
    {
      QPainter p(&layer);
      prepare(p);
      p.drawPixmap(QRect(0, 0, w, h), cut);
    }
    const QPixmap blurred = blurPixmap(layer, s.blurRadius);
    QPainter p(&result);
    prepare(p);
    p.drawPixmap(QRect(0, 0, w, h), blurred);
  }
  QPainter p(&result);
  prepare(p);
  p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
  p.drawPixmap(QRect(0, 0, w, h), source_);
  p.end();
  return result;
}

void BoxShadow::draw(QPainter* painter) {
  const QPainter::RenderHints hints = painter->renderHints();
  painter->setRenderHint(QPainter::Antialiasing, true);
  painter->setRenderHint(QPainter::SmoothPixmapTransform, true);
  painter->setWorldMatrixEnabled(false);

  const QRectF b = boundingRectFor(sourceBoundingRect(Qt::DeviceCoordinates));
  const int x = roundHalfAway(b.x());
  const int y = roundHalfAway(b.y());
  const QRect target(x, y, roundHalfAway(b.width() + (b.x() - x) / 2), roundHalfAway(b.height() + (b.y() - y) / 2));

  QPoint offset;
  source_ = sourcePixmap(Qt::DeviceCoordinates, &offset, QGraphicsEffect::PadToEffectiveBoundingRect);
  if (!source_.isNull()) {
    const QPixmap outside = smooth_ ? smoothOutsideShadow() : outsideShadow();
    const QPixmap inside = smooth_ ? smoothInsideShadow() : insideShadow();
    painter->setPen(Qt::NoPen);
    painter->drawPixmap(target, outside);
    painter->drawPixmap(target.topLeft(), source_);
    painter->drawPixmap(target.adjusted(border_, border_, -border_, -border_), inside);
  }
  source_ = QPixmap();

  painter->setWorldMatrixEnabled(true);
  painter->setRenderHint(QPainter::Antialiasing, false);
  painter->setRenderHint(QPainter::SmoothPixmapTransform, false);
  painter->setRenderHints(hints, true);
}

BoxShadowWrapper::BoxShadowWrapper(QWidget* parent, int border, bool fixedMargins, const std::vector<int>& margins,
                                   bool smooth)
    : QWidget(parent), fixedMargins_(fixedMargins || !margins.empty()) {
  layout_ = new QVBoxLayout(this);
  layout_->setAlignment(Qt::AlignCenter);
  effect_ = new BoxShadow(border, smooth);
  if (margins.size() == 4) {
    layout_->setContentsMargins(margins[0], margins[1], margins[2], margins[3]);
  } else if (margins.size() == 2) {
    layout_->setContentsMargins(margins[0], margins[1], margins[0], margins[1]);
  } else if (margins.empty() && !fixedMargins) {
    layout_->setContentsMargins(0, 0, 0, 0);
  }
}

BoxShadowWrapper::~BoxShadowWrapper() {
  if (widget_ == nullptr) effect_->deleteLater();
}

void BoxShadowWrapper::setWidget(QWidget* widget) {
  widget_ = widget;
  widget->setGraphicsEffect(effect_);
  layout_->addWidget(widget);
}

void BoxShadowWrapper::setInsideShadowList(std::vector<ShadowData>&& list) {
  effect_->setInsideShadowList(std::move(list));
}

void BoxShadowWrapper::setOutsideShadowList(std::vector<ShadowData>&& list) {
  effect_->setOutsideShadowList(std::move(list));
  if (!fixedMargins_) {
    const auto [h, v] = effect_->necessary_indentation();
    layout_->setContentsMargins(h, v, h, v);
  }
}

void BoxShadowWrapper::setBorder(int border) { effect_->setBorder(border); }
