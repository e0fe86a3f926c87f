// Box shadows around and inside a widget, and a wrapper that leaves room for them.
#pragma once

#include <QGraphicsEffect>
#include <QPixmap>
#include <QWidget>
#include <string>
#include <utility>
#include <vector>

#include "tarvkel_global.h"

class QVBoxLayout;

struct TARVKEL_EXPORT ShadowData {
    double blurRadius = 0.0;
    int xOffset = 0;
    int yOffset = 0;
    std::string color;  // a colour name as QColor parses it, e.g. "#000000"
};

class TARVKEL_EXPORT BoxShadow : public QGraphicsEffect {
public:
    BoxShadow(int border, bool smooth);
    ~BoxShadow() override;

    void setInsideShadowList(std::vector<ShadowData>&& list);
    // Also recomputes the indentation.
    void setOutsideShadowList(std::vector<ShadowData>&& list);
    void setMaxOffset();
    // Negative values are stored as 0.
    void setBorder(int border);
    int border() const { return m_border; }
    std::pair<int, int> necessary_indentation() const { return {m_indentX, m_indentY}; }

    QRectF boundingRectFor(const QRectF& rect) const override;

    static QPixmap blurPixmap(const QPixmap& pixmap, double radius);
    static QPixmap coloredPixmap(const QColor& color, const QPixmap& pixmap);
    static QPixmap cutShadow(QPixmap shadow, const QPixmap& cutter, int x, int y);
    QPixmap outsideShadow();
    QPixmap insideShadow();
    QPixmap smoothOutsideShadow();
    QPixmap smoothInsideShadow();

    // The source pixmap the shadow helpers work on; draw() sets it for each paint.
    void setSourcePixmap(const QPixmap& pixmap) { m_source = pixmap; }

protected:
    void draw(QPainter* painter) override;

private:
    bool m_smooth;
    int m_indentX = 0;
    int m_indentY = 0;
    int m_border;
    std::vector<ShadowData> m_inside;
    std::vector<ShadowData> m_outside;
    QPixmap m_source;
};

class TARVKEL_EXPORT BoxShadowWrapper : public QWidget {
    Q_OBJECT
public:
    explicit BoxShadowWrapper(QWidget* parent = nullptr, int border = 0, bool fixedMargins = false,
                              const std::vector<int>& margins = {}, bool smooth = false);
    ~BoxShadowWrapper() override;

    void setWidget(QWidget* widget);
    void setInsideShadowList(std::vector<ShadowData>&& list);
    void setOutsideShadowList(std::vector<ShadowData>&& list);
    void setBorder(int border);

    BoxShadow* effect() const { return m_effect; }
    QVBoxLayout* layout() const { return m_layout; }
    bool marginsFixed() const { return m_fixedMargins; }

private:
    bool m_fixedMargins;
    QWidget* m_widget = nullptr;
    QVBoxLayout* m_layout;
    BoxShadow* m_effect;
};
