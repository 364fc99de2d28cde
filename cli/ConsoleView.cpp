#include "cli/ConsoleView.h"

namespace kelvara {

void ConsoleView::BeginRow(const QString &outputFolder) {
    outputFolder_ = outputFolder;
    lastError_.reset();
}

void ConsoleView::ShowMessage(const Message &message) {
    if (message.Kind() == MessageKind::Error) {
        lastError_ = message;
        console_.Error(message.Text(), message.Reason);
    } else if (message.Id != MessageId::BatchConverted) {
        // Each slot's batch is one row: the run says it once, after its last row.
        console_.Information(message.Text());
    }
}

bool ConsoleView::SelectOutputFolder(QString &folder) {
    folder = outputFolder_;
    return true;
}

} // namespace kelvara
