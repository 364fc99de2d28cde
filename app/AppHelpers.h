#pragma once

#include <QIcon>
#include <QSize>
#include <QString>

// The main window's pictures.
namespace kelvara {

// An icon drawn from the SVG resource `path` at `size` (and twice that for dense screens).
QIcon SvgIcon(const QString &path, QSize size);

} // namespace kelvara
