#pragma once

class QWidget;

// The desktop's notice of an ended batch, for a user who is working in another window.
namespace kelvara {

// The notification server's name, object and interface on the session bus.
inline constexpr char NotificationsService[] = "org.freedesktop.Notifications";
inline constexpr char NotificationsPath[] = "/org/freedesktop/Notifications";

// True when `window`, or a dialog it owns, is the active window and not minimised.
bool WindowInFront(const QWidget &window);

// Asks the notification server to say that the batch ended with these counts. The request is
// sent without waiting for an answer, so a desktop without a server costs the batch nothing.
void NotifyBatchEnded(int converted, int failed);

} // namespace kelvara
