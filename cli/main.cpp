/*
 * Creates the Qt application before any argument is decoded, then returns RunKelvaraCli's result
 * as the exit status.
 */
#include "cli/KelvaraCli.h"
#include "youtube/WatchPageScanner.h"

#include <QCoreApplication>

int main(int argc, char *argv[]) {
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName("kelvara-cli");
    return kelvara::RunKelvaraCli(kelvara::NativeArguments(argc, argv), kelvara::VideoSiteBase);
}
