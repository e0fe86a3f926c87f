/*
 * Draws blurred shadows outside and inside a widget as a Qt graphics effect. On each paint the
 * effect fetches the widget's picture, padded by the indentation worked out from the outside
 * shadows, builds one pixmap for the outside shadows and one for the inside, and stacks them with
 * the picture. The plain variants work on one-bit shapes and masks, the smooth ones on alpha
 * blending, which keeps soft edges. The wrapper widget owns the effect until a widget is set, and
 * turns the indentation into layout margins so that the shadow has room.
 */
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
    // A new pixmap has undefined content, so it must be filled before anything is blended onto it.
    pm.fill(kTransparent);
    return pm;
}

// Draws a bitmap's set bits in the pen colour (Qt's rule for QBitmap pixmaps).
void drawShape(QPainter& p, int x, int y, const QBitmap& shape, const QColor& colour) {
    p.setPen(colour);
    // In this mode the clear bits of the bitmap leave the target as it was; an opaque background
    // would paint them too.
    p.setBackgroundMode(Qt::TransparentMode);
    p.drawPixmap(x, y, shape);
}

// A bitmap set (drawn in the pen colour) where `keep` holds for the pixel.
template <typename Pred>
QBitmap bitmapWhere(const QPixmap& pixmap, Pred keep) {
    // The fixed 32-bit format is what allows each scan line to be read as an array of QRgb below.
    const QImage img = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    QImage mono(img.size(), QImage::Format_MonoLSB);
    // Index 1 is black because Qt treats black pixels of a bitmap as set. Image memory starts
    // undefined, so the fill with 0 is needed for pixels that fail the test.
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

// All four channels are compared at once, so a nearly transparent pixel such as 0x01000000 still
// counts as part of the shape.
bool isTransparent(QRgb p) { return p == 0; }

int roundHalfAway(double v) { return static_cast<int>(std::round(v)); }

}  // namespace

BoxShadow::BoxShadow(int border, bool smooth) : m_smooth(smooth), m_border(border) {}

BoxShadow::~BoxShadow() = default;

void BoxShadow::setInsideShadowList(std::vector<ShadowData>&& list) { m_inside = std::move(list); }

void BoxShadow::setOutsideShadowList(std::vector<ShadowData>&& list) {
    m_outside = std::move(list);
    setMaxOffset();
}

// The indentation is the largest reach of any outside shadow on each axis, twice the blur radius
// plus the offset without its sign. A radius of 5 with offsets 3 and -4 gives 10 + 3 = 13 across
// and 10 + 4 = 14 down. Both sides get the same room, and an empty list brings it back to 0.
void BoxShadow::setMaxOffset() {
    int x = 0;
    int y = 0;
    for (const ShadowData& s : m_outside) {
        const int blur = static_cast<int>(s.blurRadius * 2);
        x = std::max(x, blur + std::abs(s.xOffset));
        y = std::max(y, blur + std::abs(s.yOffset));
    }
    m_indentX = x;
    m_indentY = y;
    // Qt has to be told when the result of boundingRectFor changes, or it keeps painting with the
    // old area.
    updateBoundingRect();
}

void BoxShadow::setBorder(int border) { m_border = std::max(border, 0); }

// With an indentation of 13 and 14, a 100 by 50 source grows to 126 by 78.
QRectF BoxShadow::boundingRectFor(const QRectF& rect) const {
    return rect.adjusted(-m_indentX, -m_indentY, m_indentX, m_indentY);
}

// Qt's blur works only as an effect on an item, so the pixmap is rendered through a temporary
// scene. The item takes ownership of the effect and the scene of the item, so both go when the
// scene does. The result keeps the input size, and blur that spreads past the edge is cut off.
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
    // Passing the same rectangle for source and target keeps the scale at 1:1. Left to itself the
    // scene would use its items' bounds, which the blur enlarges.
    scene.render(&p, r, r, Qt::KeepAspectRatio);
    p.end();
    return QPixmap::fromImage(image);
}

QPixmap BoxShadow::coloredPixmap(const QColor& color, const QPixmap& pixmap) {
    // An image with an alpha channel: a pixmap filled opaque may have none.
    QImage out(pixmap.size(), QImage::Format_ARGB32_Premultiplied);
    out.fill(color);
    QPainter p(&out);
    // This mode keeps the fill in proportion to the pixmap's alpha, so a half-transparent pixel
    // becomes half-strength colour.
    p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    p.drawPixmap(0, 0, pixmap);
    p.end();
    return QPixmap::fromImage(out);
}

QPixmap BoxShadow::cutShadow(QPixmap shadow, const QPixmap& cutter, int x, int y) {
    QImage out = shadow.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter p(&out);
    // The cutter's alpha is subtracted from the shadow. An opaque square cut by itself shifted by
    // (2, 2) leaves a strip two pixels wide along its top and left.
    p.setCompositionMode(QPainter::CompositionMode_DestinationOut);
    p.drawPixmap(x, y, cutter);
    p.end();
    return QPixmap::fromImage(out);
}

QPixmap BoxShadow::outsideShadow() {
    const QBitmap shape = bitmapWhere(m_source, [](QRgb p) { return !isTransparent(p); });
    QPixmap result = transparentPixmap(shape.size());
    for (const ShadowData& s : m_outside) {
        QPixmap layer = transparentPixmap(shape.size());
        {
            // The inner block ends this painter before the layer is read by the blur.
            QPainter p(&layer);
            prepare(p);
            drawShape(p, s.xOffset, s.yOffset, shape, parseColor(s.color));
        }
        const QPixmap blurred = blurPixmap(layer, s.blurRadius);
        // Each layer is painted over the result so far, so later entries in the list lie on top of
        // earlier ones.
        QPainter p(&result);
        prepare(p);
        p.drawPixmap(0, 0, blurred);
    }
    // The mask keeps only pixels where the source is transparent, so the shadow does not show
    // through the widget itself.
    result.setMask(bitmapWhere(m_source, isTransparent));
    return result;
}

QPixmap BoxShadow::insideShadow() {
    const QBitmap shape = bitmapWhere(m_source, [](QRgb p) { return !isTransparent(p); });
    QPixmap result = transparentPixmap(shape.size());
    for (const ShadowData& s : m_inside) {
        const QColor colour = parseColor(s.color);
        // The covering colour must differ from the shadow colour, since the two are told apart by
        // value below: black is covered with white, everything else with black.
        const QColor mask(colour.name() == QLatin1String("#000000") ? "#FFFFFF" : "#000000");
        QPixmap layer = transparentPixmap(shape.size());
        {
            QPainter p(&layer);
            prepare(p);
            drawShape(p, 0, 0, shape, colour);
            // Drawing the shape again, shifted, covers all but a crescent. Offsets of (4, 4) leave
            // a band four pixels wide along the left and top inner edges.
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
    // Blur that spread outside the shape is dropped here.
    result.setMask(shape);
    return result;
}

QPixmap BoxShadow::smoothOutsideShadow() {
    const int w = m_source.width();
    const int h = m_source.height();
    QPixmap result = transparentPixmap(m_source.size());
    for (const ShadowData& s : m_outside) {
        QPixmap layer = transparentPixmap(m_source.size());
        {
            QPainter p(&layer);
            prepare(p);
            p.drawPixmap(QRect(s.xOffset, s.yOffset, w, h), coloredPixmap(parseColor(s.color), m_source));
        }
        const QPixmap blurred = blurPixmap(layer, s.blurRadius);
        QPainter p(&result);
        prepare(p);
        p.drawPixmap(QRect(0, 0, w, h), blurred);
    }
    QPainter p(&result);
    prepare(p);
    // The shadow is removed in proportion to the source's alpha, where outsideShadow cuts it with
    // a hard one-bit mask.
    p.setCompositionMode(QPainter::CompositionMode_DestinationOut);
    p.drawPixmap(QRect(0, 0, w, h), m_source);
    // Locals are destroyed only after the return value has been made, so the painter is ended by
    // hand to release the pixmap first.
    p.end();
    return result;
}

QPixmap BoxShadow::smoothInsideShadow() {
    const int w = m_source.width();
    const int h = m_source.height();
    QPixmap result = transparentPixmap(m_source.size());
    for (const ShadowData& s : m_inside) {
        // The offsets are halved with integer division, which drops the fraction: 8 shifts the
        // cutter by 4, and -3 by -1. insideShadow uses the full offset.
        const QPixmap cut =
            cutShadow(coloredPixmap(parseColor(s.color), m_source), m_source, s.xOffset / 2, s.yOffset / 2);
        QPixmap layer = transparentPixmap(m_source.size());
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
    p.drawPixmap(QRect(0, 0, w, h), m_source);
    p.end();
    return result;
}

void BoxShadow::draw(QPainter* painter) {
    const QPainter::RenderHints hints = painter->renderHints();
    painter->setRenderHint(QPainter::Antialiasing, true);
    painter->setRenderHint(QPainter::SmoothPixmapTransform, true);
    // Source and target are in device coordinates, so the painter's own transform must not be
    // applied a second time.
    painter->setWorldMatrixEnabled(false);

    const QRectF b = boundingRectFor(sourceBoundingRect(Qt::DeviceCoordinates));
    const int x = roundHalfAway(b.x());
    const int y = roundHalfAway(b.y());
    // The size takes up half of what rounding moved the corner. With x at 10.4 and a width of
    // 100.4, the corner becomes 10 and the width 100.4 + 0.2, rounded to 101.
    const QRect target(x, y, roundHalfAway(b.width() + (b.x() - x) / 2), roundHalfAway(b.height() + (b.y() - y) / 2));

    QPoint offset;
    // Padding makes the pixmap as large as the enlarged bounds, leaving transparent space in which
    // the outside shadows are drawn.
    m_source = sourcePixmap(Qt::DeviceCoordinates, &offset, QGraphicsEffect::PadToEffectiveBoundingRect);
    if (!m_source.isNull()) {
        const QPixmap outside = m_smooth ? smoothOutsideShadow() : outsideShadow();
        const QPixmap inside = m_smooth ? smoothInsideShadow() : insideShadow();
        painter->setPen(Qt::NoPen);
        // The order matters: the outside shadow goes under the widget's picture and the inside
        // shadow over it. The inside one is scaled into the target less the border, so a border of
        // 1 makes both dimensions 2 smaller.
        painter->drawPixmap(target, outside);
        painter->drawPixmap(target.topLeft(), m_source);
        painter->drawPixmap(target.adjusted(m_border, m_border, -m_border, -m_border), inside);
    }
    // The picture is needed only during the paint, so its memory is released at once.
    m_source = QPixmap();

    painter->setWorldMatrixEnabled(true);
    // Setting the saved hints with true only switches hints on. Both are cleared first so that one
    // that was off before the paint ends up off again.
    painter->setRenderHint(QPainter::Antialiasing, false);
    painter->setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter->setRenderHints(hints, true);
}

BoxShadowWrapper::BoxShadowWrapper(QWidget* parent, int border, bool fixedMargins, const std::vector<int>& margins,
                                   bool smooth)
    : QWidget(parent), m_fixedMargins(fixedMargins || !margins.empty()) {
    m_layout = new QVBoxLayout(this);
    m_layout->setAlignment(Qt::AlignCenter);
    m_effect = new BoxShadow(border, smooth);
    // Four values are left, top, right and bottom; two are horizontal and vertical, so {8, 4}
    // gives 8, 4, 8, 4. Any other non-empty count leaves the layout's default margins, yet they
    // still count as fixed.
    if (margins.size() == 4) {
        m_layout->setContentsMargins(margins[0], margins[1], margins[2], margins[3]);
    } else if (margins.size() == 2) {
        m_layout->setContentsMargins(margins[0], margins[1], margins[0], margins[1]);
    } else if (margins.empty() && !fixedMargins) {
        m_layout->setContentsMargins(0, 0, 0, 0);
    }
}

BoxShadowWrapper::~BoxShadowWrapper() {
    // Once a widget has been set, it owns the effect and deletes it; before that nobody else
    // would.
    if (m_widget == nullptr) m_effect->deleteLater();
}

// The widget must not be null. It takes ownership of the effect, and the layout makes it a child
// of the wrapper.
void BoxShadowWrapper::setWidget(QWidget* widget) {
    m_widget = widget;
    widget->setGraphicsEffect(m_effect);
    m_layout->addWidget(widget);
}

void BoxShadowWrapper::setInsideShadowList(std::vector<ShadowData>&& list) {
    m_effect->setInsideShadowList(std::move(list));
}

void BoxShadowWrapper::setOutsideShadowList(std::vector<ShadowData>&& list) {
    m_effect->setOutsideShadowList(std::move(list));
    // Margins follow the outside shadows only when the caller gave none. Inside shadows need no
    // room, so their setter leaves the layout alone.
    if (!m_fixedMargins) {
        const auto [h, v] = m_effect->necessary_indentation();
        m_layout->setContentsMargins(h, v, h, v);
    }
}

void BoxShadowWrapper::setBorder(int border) { m_effect->setBorder(border); }
