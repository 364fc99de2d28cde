/*
 * Paints one SVG onto transparent pixmaps at one and two times the asked size and gathers them in
 * one icon.
 */
#include "app/AppHelpers.h"

#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

namespace kelvara {

QIcon SvgIcon(const QString &path, QSize size) {
    QSvgRenderer renderer(path);
    QIcon icon;
    for (int scale = 1; scale <= 2; ++scale) {
        QPixmap pixmap(size * scale);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        renderer.render(&painter);
        // Painting must end before the pixmap is changed and shared.
        painter.end();
        pixmap.setDevicePixelRatio(scale);
        icon.addPixmap(pixmap);
    }
    return icon;
}

} // namespace kelvara
