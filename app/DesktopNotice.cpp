/*
 * Decides whether the user is already looking at a window, and sends a batch's final counts to the
 * desktop over D-Bus.
 */
#include "app/DesktopNotice.h"

#include "app/Product.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>
#include <QWidget>

namespace kelvara {

bool WindowInFront(const QWidget &window) {
    if (window.isMinimized())
        return false;
    // A dialog's parent may be a widget deep inside a window, so window() finds the top level
    // before the next comparison.
    for (const QWidget *active = QApplication::activeWindow(); active;
         active = active->parentWidget() ? active->parentWidget()->window() : nullptr) {
        if (active == &window)
            return true;
    }
    return false;
}

void NotifyBatchEnded(int converted, int failed) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    QDBusMessage notify = QDBusMessage::createMethodCall(NotificationsService, NotificationsPath,
                                                         NotificationsService, "Notify");
    const QVariantMap hints = {{"desktop-entry", QString(DesktopEntryName)}};
    // The types and order must match Notify: 0u replaces no earlier notice, and -1 leaves the
    // display time to the server.
    notify << QString(ApplicationName) << 0u << QString(IconName) << QString("The batch has ended")
           << QString("Converted: %1. Failed: %2.").arg(converted).arg(failed) << QStringList()
           << hints << -1;
    bus.send(notify);
}

} // namespace kelvara
