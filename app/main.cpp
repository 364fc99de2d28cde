#include "app/KelvaraForm.h"
#include "app/Product.h"
#include "util/SignalSettings.h"

#include <QApplication>

int main(int argc, char *argv[]) {
    kelvara::SetSignalDispositions();
    QApplication application(argc, argv);
    QApplication::setApplicationName(kelvara::ApplicationName);
    QApplication::setDesktopFileName(kelvara::DesktopEntryName);

    kelvara::TKelvaraForm form;
    QApplication::setWindowIcon(form.windowIcon());
    form.show();
    // After show, so that a refused address's message box stands over the window.
    form.AddStartupArguments(QApplication::arguments().mid(1));
    return QApplication::exec();
}
