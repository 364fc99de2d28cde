#include "batch/BatchState.h"

#include <QCoreApplication>

namespace kelvara {

QString CurrentProgramFolder() {
    const QString program = QCoreApplication::applicationFilePath();
    return program.left(program.lastIndexOf(u'/') + 1);
}

} // namespace kelvara
