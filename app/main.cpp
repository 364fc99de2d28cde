#include "app/AppHelpers.h"
#include "app/KelvaraUnit.h"
#include "util/SignalSettings.h"

#include <QApplication>

int main(int argc, char *argv[]) {
    kelvara::SetSignalDispositions();
    QApplication application(argc, argv);
    QApplication::setApplicationName(kelvara::ApplicationName);
    QApplication::setDesktopFileName("kelvara");

    kelvara::TKelvaraForm form;
    QApplication::setWindowIcon(form.windowIcon());
    form.show();
    return QApplication::exec();
}
