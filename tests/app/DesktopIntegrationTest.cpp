/*
 * Checks two meetings of the window with the desktop: the rows it makes of the program's start
 * arguments, and the notice it sends when a batch ends out of the user's sight. main starts a
 * private D-Bus daemon first and keeps it until the application is gone; the tests reach it
 * through the global Bus. For the notices, a recording server sits on a second connection to that
 * bus while a real batch converts one broken and one good file. Both tests are driven by rows,
 * each with its own window and folder.
 */
#include "AppTestHelpers.h"
#include "ScriptedDialogs.h"
#include "app/DesktopNotice.h"
#include "app/JobListView.h"
#include "app/KelvaraForm.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using apptest::Child;
using kelvara::JobKind;
using kelvara::TKelvaraForm;

namespace {

const QString ProgramDir = QStringLiteral(KELVARA_PROGRAM_DIR) + "/";
const QString Finished =
    "INFORMATION: Conversion successfully, output MP4 files save in the output folder.";

// A session bus of the test's own, with no services to start on demand, so that a missing
// notification server stays missing. It runs before the application exists, because Qt
// connects to the session bus once and keeps that connection.
class PrivateBus {
public:
    // Any step that fails returns early and leaves address_ empty. A constructor cannot fail a Qt
    // test, so initTestCase looks at the address and reports the failure there.
    PrivateBus() {
        if (!folder_.isValid())
            return;
        const QString address = "unix:path=" + folder_.filePath("bus");
        QFile config(folder_.filePath("bus.conf"));
        if (!config.open(QIODevice::WriteOnly))
            return;
        // The policy lets any connection own any name and send to any other, which the test's
        // server needs in order to take the name of the notification service.
        config.write("<busconfig><type>session</type><listen>" + address.toUtf8() +
                     "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                     "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                     "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>");
        config.close();

        int out[2];
        // O_CLOEXEC closes both pipe ends in the daemon when it is executed. Only the copy that
        // dup2 puts on its standard output stays open there, since a duplicate does not inherit
        // the flag.
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const QByteArray configArgument = "--config-file=" + config.fileName().toLocal8Bit();
        char *argv[] = {const_cast<char *>("dbus-daemon"), const_cast<char *>("--nofork"),
                        const_cast<char *>("--print-address"),
                        const_cast<char *>(configArgument.constData()), nullptr};
        const bool started =
            posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv, environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        // This process must give up its own write end: while it stayed open, the read below would
        // wait for ever if the daemon ended without printing an address.
        close(out[1]);
        // The daemon prints its address once it listens.
        QByteArray line;
        char c = 0;
        // Reads one byte at a time up to the newline. The daemon keeps its output open as long as
        // it lives, so waiting for the end of the pipe would never finish. If the daemon dies
        // first, read returns 0 and the line stays empty or incomplete.
        while (started && !line.endsWith('\n') && read(out[0], &c, 1) == 1)
            line += c;
        close(out[0]);
        if (!started) {
            // A failed spawn leaves the value of pid_ unspecified, so it is set back to -1 to keep
            // the destructor from signalling some other process.
            pid_ = -1;
            return;
        }
        address_ = QString::fromLocal8Bit(line.trimmed());
        // Qt takes the session bus address from this variable, so it has to be set before the
        // first use of QDBusConnection::sessionBus().
        qputenv("DBUS_SESSION_BUS_ADDRESS", address_.toLocal8Bit());
    }
    ~PrivateBus() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            // Waits until the daemon has ended, so that it leaves no zombie and its folder is
            // removed only afterwards; a wait cut short by a signal is repeated.
            while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;

    QString Address() const { return address_; }

private:
    QTemporaryDir folder_;
    pid_t pid_ = -1;
    QString address_;
};

// Set by main before the tests run. It points to a local variable there, which outlives them.
PrivateBus *Bus = nullptr;

// The notification server: it records every notice it is asked to show.
class NotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Notice {
        QString appName, appIcon, summary, body;
        QVariantMap hints;
    };
    QList<Notice> notices;

public slots:
    // The types and order of the parameters make up the D-Bus signature that a caller has to
    // match, so the unused ones stay as unnamed parameters.
    uint Notify(const QString &appName, uint, const QString &appIcon, const QString &summary,
                const QString &body, const QStringList &, const QVariantMap &hints, int) {
        notices << Notice{appName, appIcon, summary, body, hints};
        // The new count serves as the notice's id: the first gets 1, and the id is never 0.
        return static_cast<uint>(notices.size());
    }
    // Besides being part of the notification interface, this gives RoundTripToServer a harmless
    // call to wait for.
    QStringList GetCapabilities() { return {"body"}; }
};

// A round trip to the server over the program's own connection: whatever the program sent
// before has arrived once the answer is back, since one connection's messages keep their order.
bool RoundTripToServer() {
    const QDBusMessage ask =
        QDBusMessage::createMethodCall(kelvara::NotificationsService, kelvara::NotificationsPath,
                                       kelvara::NotificationsService, "GetCapabilities");
    // The call must not block: the server lives in this same thread and can answer only while
    // qWaitFor runs the event loop. Without an answer in ten seconds, or with an error for an
    // answer, the result is false.
    QDBusPendingCall answer = QDBusConnection::sessionBus().asyncCall(ask);
    return QTest::qWaitFor([&] { return answer.isFinished(); }, 10000) && !answer.isError();
}

struct Window {
    // Stands before form so that it outlives the window, which keeps a pointer to it.
    ScriptedDialogs dialogs;
    TKelvaraForm form{kelvara::VideoSiteBase, &dialogs};
    Window() { form.State().ProgramFolder = ProgramDir; }

    QStringList Sources() {
        QStringList sources;
        for (int row = 0; row < form.Jobs().RowCount(); ++row)
            sources << form.Jobs().Source(row);
        return sources;
    }
};

enum class Placement { InFront, BehindAnother, Minimised };

} // namespace

class DesktopIntegrationTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void addsTheStartupArguments_data();
    void addsTheStartupArguments();
    void notifiesOnlyWhenTheWindowIsNotInFront_data();
    void notifiesOnlyWhenTheWindowIsNotInFront();

private:
    QTemporaryDir media_;
    QString good_, broken_;
};

void DesktopIntegrationTest::initTestCase() {
    if (!QFileInfo(ProgramDir + "vostrel.dll").isExecutable())
        QFAIL("vostrel.dll is not built beside the program");
    if (!apptest::HaveFfmpeg())
        QFAIL("the ffmpeg command is needed to make the test media");
    if (Bus->Address().isEmpty())
        QFAIL("dbus-daemon could not start a private session bus");
    // Confirms that Qt's own session connection, the one the program sends its notices on, was
    // made to the private bus.
    QVERIFY(QDBusConnection::sessionBus().isConnected());
    QVERIFY(media_.isValid());
    good_ = media_.filePath("good.flv");
    broken_ = media_.filePath("broken.flv");
    QVERIFY(apptest::MakeFlv(good_, 1));
    QFile broken(broken_);
    QVERIFY(broken.open(QIODevice::WriteOnly) && broken.write("not a video") > 0);
}

// "@" stands for a fresh folder holding one.flv, sub/two.flv, the folder sub and a pipe.
void DesktopIntegrationTest::addsTheStartupArguments_data() {
    QTest::addColumn<QString>("currentFolder");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("sources");
    QTest::addColumn<QList<int>>("kinds");
    QTest::addColumn<QString>("outputFolder");
    QTest::addColumn<int>("selected");
    QTest::addColumn<QStringList>("messages");

    const QString site = kelvara::VideoSiteBase;
    const int file = static_cast<int>(JobKind::LocalFile);
    const int page = static_cast<int>(JobKind::YouTubePage);
    // The repeated file adds no row but selects its old one, row 0, and still moves the output
    // folder back to "@". The folder argument is passed over without a message.
    QTest::newRow("two files, a duplicate and a folder")
        << "@" << QStringList{"@/one.flv", "@/sub/two.flv", "@/one.flv", "@/sub"}
        << QStringList{"@/one.flv", "@/sub/two.flv"} << QList<int>{file, file} << "@" << 0
        << QStringList{};
    // Relative paths are resolved against the current folder: from "@/sub", "../one.flv" becomes
    // "@/one.flv". The missing file, the pipe, the empty argument and the folder "." leave no row
    // and no message.
    QTest::newRow("relative paths, and what is not a file")
        << "@/sub" << QStringList{"two.flv", "../one.flv", "missing.flv", "@/pipe", "", "."}
        << QStringList{"@/sub/two.flv", "@/one.flv"} << QList<int>{file, file} << "@" << 1
        << QStringList{};
    // The second address differs from the first only in letter case and gets a row of its own; the
    // third equals the first and selects row 0. Addresses leave the output folder empty.
    QTest::newRow("addresses, one given twice")
        << "@"
        << QStringList{site + "/watch?v=abc", "HTTP://WWW.YOUTUBE.COM/watch?v=abc",
                       site + "/watch?v=abc"}
        << QStringList{site + "/watch?v=abc", "HTTP://WWW.YOUTUBE.COM/watch?v=abc"}
        << QList<int>{page, page} << "" << 0 << QStringList{};
    // Each refused address brings its own message, and neither keeps the files around it from
    // being added.
    QTest::newRow("refused addresses between files")
        << "@"
        << QStringList{"@/one.flv", "https://example.org/watch?v=abc",
                       site + "/watch?v=", "@/sub/two.flv"}
        << QStringList{"@/one.flv", "@/sub/two.flv"} << QList<int>{file, file} << "@/sub" << 1
        << QStringList{"INFORMATION: Please input a YouTube webpage URL.",
                       "INFORMATION: Please input a YouTube webpage URL."};
}

void DesktopIntegrationTest::addsTheStartupArguments() {
    QFETCH(QString, currentFolder);
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, sources);
    QFETCH(QList<int>, kinds);
    QFETCH(QString, outputFolder);
    QFETCH(int, selected);
    QFETCH(QStringList, messages);

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString root = folder.path();
    QVERIFY(QDir(root).mkdir("sub"));
    // Empty files are enough, since adding a row does not depend on what the file contains.
    for (const QString name : {"one.flv", "sub/two.flv"}) {
        QFile flv(folder.filePath(name));
        QVERIFY(flv.open(QIODevice::WriteOnly));
    }
    // A pipe exists under its path but is not a regular file. Nothing ever writes to it, so
    // reading it would hang the test.
    QCOMPARE(mkfifo(QFile::encodeName(folder.filePath("pipe")).constData(), 0600), 0);
    // Only an "@" at the start of a text is replaced, so the site addresses pass unchanged. A
    // single text goes in as a list of one and comes out with first().
    const auto place = [&root](QStringList texts) {
        for (QString &text : texts)
            text.replace(QRegularExpression("^@"), root);
        return texts;
    };
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(place({currentFolder}).first()));

    Window window;
    window.form.AddStartupArguments(place(arguments));
    // The old current folder comes back before the checks, any of which may leave the function,
    // and before the temporary folder is deleted.
    QDir::setCurrent(previous);

    QCOMPARE(window.Sources(), place(sources));
    QList<int> rowKinds;
    for (int row = 0; row < window.form.Jobs().RowCount(); ++row)
        rowKinds << static_cast<int>(window.form.Jobs().Kind(row));
    QCOMPARE(rowKinds, kinds);
    QCOMPARE(window.form.State().OutputFolder, place({outputFolder}).first());
    QCOMPARE(Child<kelvara::JobListView>(window.form, "ListView")->SelectedRow(), selected);
    QCOMPARE(window.dialogs.Texts(), messages);
}

void DesktopIntegrationTest::notifiesOnlyWhenTheWindowIsNotInFront_data() {
    QTest::addColumn<Placement>("placement");
    QTest::addColumn<bool>("serverRuns");
    QTest::addColumn<int>("notices");

    QTest::newRow("in front") << Placement::InFront << true << 0;
    QTest::newRow("behind another window") << Placement::BehindAnother << true << 1;
    QTest::newRow("minimised") << Placement::Minimised << true << 1;
    // With no server on the bus the notice has nowhere to go, and the batch must still end with
    // the same messages and results.
    QTest::newRow("behind another window, no server") << Placement::BehindAnother << false << 0;
}

void DesktopIntegrationTest::notifiesOnlyWhenTheWindowIsNotInFront() {
    QFETCH(Placement, placement);
    QFETCH(bool, serverRuns);
    QFETCH(int, notices);

    NotificationServer server;
    // The server gets a connection of its own, so a notice really travels over the bus between two
    // connections, as it would to another program.
    QDBusConnection serverBus =
        QDBusConnection::connectToBus(Bus->Address(), "notification server");
    // The guard runs even when a failed check leaves the function early. Without it the service
    // name could stay taken, and the row that expects no server would find one.
    const auto disconnect =
        qScopeGuard([] { QDBusConnection::disconnectFromBus("notification server"); });
    QVERIFY(serverBus.isConnected());
    if (serverRuns) {
        // The object is registered before the service name is taken, so a caller that sees the
        // name also finds the object behind it.
        QVERIFY(serverBus.registerObject(kelvara::NotificationsPath, &server,
                                         QDBusConnection::ExportAllSlots));
        QVERIFY(serverBus.registerService(kelvara::NotificationsService));
    }

    QTemporaryDir out;
    QVERIFY(out.isValid());
    Window window;
    TKelvaraForm &form = window.form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.activateWindow();
    // Every row starts from an active window; the other placements then take that state away, so a
    // missing notice cannot come from a window that was never in front.
    QVERIFY(QTest::qWaitForWindowActive(&form));
    QWidget other;
    if (placement == Placement::BehindAnother) {
        other.show();
        other.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&other));
        QVERIFY(!form.isActiveWindow());
    } else if (placement == Placement::Minimised) {
        form.showMinimized();
        QTRY_VERIFY(form.isMinimized());
    }

    // The broken file comes first, so the batch has to go on after a failure and still reach its
    // closing message.
    window.dialogs.files << QStringList{broken_, good_};
    Child<QToolButton>(form, "AddToolButton")->click();
    window.dialogs.folders << out.path();
    Child<QToolButton>(form, "ConvertToolButton")->click();
    QTRY_VERIFY_WITH_TIMEOUT(window.dialogs.messages.size() == 2 && !form.IsBusy(), 120000);

    // The batch ends as it does without any desktop notice.
    QCOMPARE(window.dialogs.Texts(),
             QStringList({"ERROR: Can't convert \"" + broken_ + "\".", Finished}));
    QCOMPARE(form.Jobs().Output(0), QString());
    QCOMPARE(form.Jobs().Output(1), out.filePath("good.mp4"));
    QCOMPARE(form.State().CurrentIndex, -1);

    // Without this round trip a count of 0 could just mean that a notice was still on its way.
    if (serverRuns)
        QVERIFY(RoundTripToServer());
    QCOMPARE(server.notices.size(), notices);
    if (notices > 0) {
        const NotificationServer::Notice &notice = server.notices.first();
        QCOMPARE(notice.appName, QString("Kelvara"));
        QCOMPARE(notice.appIcon, QString("kelvara"));
        QCOMPARE(notice.summary, QString("The batch has ended"));
        QCOMPARE(notice.body, QString("Converted: 1. Failed: 1."));
        // The desktop-entry hint carries the name of the program's desktop file without its
        // ".desktop" ending.
        QCOMPARE(notice.hints.value("desktop-entry").toString(),
                 QString("example.kelvara.Kelvara"));
    }
}

int main(int argc, char *argv[]) {
    // Built before the application and therefore destroyed after it, so the bus is there for as
    // long as Qt may use its connection.
    PrivateBus bus;
    Bus = &bus;
    QApplication application(argc, argv);
    DesktopIntegrationTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "DesktopIntegrationTest.moc"
