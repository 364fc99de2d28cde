#include "app/AppHelpers.h"
#include "app/KelvaraUnit.h"

#include <QApplication>

int main(int argc, char *argv[]) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(kelvara::ApplicationName);
    QApplication::setDesktopFileName("kelvara");

    kelvara::TKelvaraForm form;
    QApplication::setWindowIcon(form.windowIcon());
    form.show();
    return QApplication::exec();
}
