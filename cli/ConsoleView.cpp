#include "cli/ConsoleView.h"

namespace kelvara {

namespace {

constexpr char BatchConverted[] =
    "Conversion successfully, output MP4 files save in the output folder.";

} // namespace

void ConsoleView::BeginRow(const QString &input, const QString &outputFolder) {
    input_ = input;
    outputFolder_ = outputFolder;
    rowEnded_ = false;
}

void ConsoleView::SetStatusText(const QString &text) {
    if (text == "Converting")
        console_.SetStage(slot_, input_, Console::Stage::Converting);
    else if (text == "Downloading")
        console_.SetStage(slot_, input_, Console::Stage::Downloading);
}

void ConsoleView::SetProgress(int position) {
    if (!rowEnded_)
        console_.SetProgress(slot_, position);
}

void ConsoleView::ShowError(const QString &text) {
    console_.Error(text);
    End(false, text);
}

void ConsoleView::ShowInformation(const QString &text) {
    if (text == BatchConverted)
        End(true, {});
    else
        console_.Information(text);
}

bool ConsoleView::SelectOutputFolder(QString &folder) {
    folder = outputFolder_;
    return true;
}

void ConsoleView::End(bool converted, const QString &message) {
    if (rowEnded_)
        return;
    rowEnded_ = true;
    ended_(converted, message);
}

} // namespace kelvara
