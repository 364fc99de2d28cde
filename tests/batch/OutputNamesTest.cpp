#include "batch/OutputFormats.h"

#include "QStringPrinter.h"
#include "util/FileHelpers.h"
#include "util/NativePath.h"
#include "util/UniqueFd.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <list>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace kelvara;

namespace {

// Writes a new file at the exact bytes of `path`, which Qt's own file calls would not keep.
bool WriteFile(const QString &path, const QByteArray &bytes) {
    const int fd =
        ::open(NativePath(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    const bool written = fd >= 0 && ::write(fd, bytes.constData(), bytes.size()) == bytes.size();
    return fd >= 0 && ::close(fd) == 0 && written;
}

// Removes every file in `folder`, whatever bytes their names hold.
void RemoveFilesIn(const QString &folder) {
    const QByteArray native = NativePath(folder);
    DIR *listing = ::opendir(native.constData());
    ASSERT_NE(listing, nullptr);
    while (const dirent *entry = ::readdir(listing)) {
        if (entry->d_type == DT_REG)
            ::unlink((native + '/' + entry->d_name).constData());
    }
    ::closedir(listing);
}

void Touch(const QString &path) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
}

// The name a job would get, its reservation released at once: what is at the names decides.
QString NameFor(const QString &folder, int format, const QString &name) {
    OutputReservation reservation;
    return MakeOutputName(folder, format, name, reservation);
}

QByteArray ReadAll(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class OutputNames : public ::testing::Test {
protected:
    QString Folder() const { return dir_.path(); }
    QString In(const QString &name) const { return dir_.path() + '/' + name; }
    QStringList Entries() const {
        return QDir(Folder()).entryList(
            QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
    }
    // A name held as a running job holds it, until the test ends.
    QString Hold(int format, const QString &name) {
        held_.emplace_back();
        return MakeOutputName(Folder(), format, name, held_.back());
    }
    QTemporaryDir dir_;
    std::list<OutputReservation> held_;
};

} // namespace

TEST(OutputFormats, TableOfLabelsAndExtensions) {
    struct Row {
        int index;
        const char *label;
        const char *extension;
    };
    const Row rows[] = {
        {0, "MPEG4", ".mp4"},
        {1, "MPEG4 (DivX)", ".divx"},
        {2, "MPEG4 (Xvid)", ".xvid.avi"},
        {3, "MOV (Quicktime)", ".mov"},
        {4, "MP4 for Song PSP", ".psp.mp4"},
        {-1, "", ".mp4"},
        {5, "", ".mp4"},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(FormatLabel(row.index), row.label) << row.index;
        EXPECT_EQ(FormatExtension(row.index), row.extension) << row.index;
    }
}

TEST(OutputFormats, EveryFormatHasItsOptionsStartingWithABlank) {
    const char *expectedStarts[] = {" -oac lavc -ovc lavc -of lavf", " -srate 32000 -stereo 0",
                                    " -vf pp=lb -oac mp3lame -ovc xvid", " -of lavf -ovc lavc",
                                    " -oac lavc -ovc lavc -of lavf"};
    for (int format = 0; format < FormatCount; ++format)
        EXPECT_TRUE(EncoderOptions(format).startsWith(expectedStarts[format])) << format;
    EXPECT_TRUE(EncoderOptions(0).endsWith("-lavcopts acodec=libfaac"));
    EXPECT_TRUE(EncoderOptions(4).endsWith("-ofps 30000/1001 -srate 22050"));
    EXPECT_TRUE(EncoderOptions(1).endsWith("-ofps 24000/1001"));
    EXPECT_EQ(EncoderOptions(3), " -of lavf -ovc lavc -lavfopts format=mov -lavcopts "
                                 "aglobal=1:vglobal=1:vcodec=mpeg4:vmax_b_frames=0:acodec=mp3 "
                                 "-oac mp3lame -mc 0");
    for (const int unknown : {-1, FormatCount})
        EXPECT_EQ(EncoderOptions(unknown), " -vf pp=lb -oac mp3lame -ovc lavc") << unknown;
}

TEST(OutputFormats, CommandLineNames) {
    const char *names[] = {"mp4", "divx", "xvid", "mov", "psp"};
    for (int format = 0; format < FormatCount; ++format)
        EXPECT_EQ(FormatName(format), names[format]) << format;
    EXPECT_EQ(FormatName(-1), "");
    EXPECT_EQ(FormatName(FormatCount), "");
}

TEST_F(OutputNames, EveryFormatCountsUpFromOneWhenTaken) {
    for (int format = -1; format <= FormatCount; ++format) {
        const QString ext = FormatExtension(format);
        const QString plain = In("My clip" + ext);
        ASSERT_EQ(NameFor(Folder(), format, "My clip.flv"), plain) << format;
        Touch(plain);
        const QString first = In("My clip(1)" + ext);
        ASSERT_EQ(NameFor(Folder(), format, "My clip.flv"), first) << format;
        Touch(first);
        EXPECT_EQ(NameFor(Folder(), format, "My clip.flv"), In("My clip(2)" + ext));
        QFile::remove(plain);
        EXPECT_EQ(NameFor(Folder(), format, "My clip.flv"), plain)
            << "every call starts from the plain name";
        for (const QString &name : QDir(Folder()).entryList(QDir::Files))
            QFile::remove(In(name));
    }
}

TEST_F(OutputNames, ExtensionsWithTwoDotsReplaceOnlyTheLastExtension) {
    EXPECT_EQ(NameFor(Folder(), 4, "a.b.flv"), In("a.b.psp.mp4"));
    Touch(In("a.b.psp.mp4"));
    EXPECT_EQ(NameFor(Folder(), 4, "a.b.flv"), In("a.b(1).psp.mp4"));
    EXPECT_EQ(NameFor(Folder(), 2, "clip"), In("clip.xvid.avi")) << "appended if none";
}

TEST_F(OutputNames, NameIsTrimmedAndFolderGetsOneSeparator) {
    EXPECT_EQ(NameFor(Folder(), 0, " \tclip.flv \r\n"), In("clip.mp4"));
    EXPECT_EQ(NameFor(Folder() + '/', 3, "clip.flv"), In("clip.mov"));
    EXPECT_EQ(NameFor(Folder(), 0, ".flv"), In(".mp4")) << "an empty title";
    // The file system's root may be writable here: the marker made there goes with its release.
    EXPECT_EQ(NameFor("", 4, "kelvara-output-name-test.flv"), "/kelvara-output-name-test.psp.mp4");
    EXPECT_FALSE(QFileInfo::exists("/kelvara-output-name-test.psp.mp4.kelvara.part"));
    EXPECT_TRUE(Entries().isEmpty()) << Entries().join(' ').toStdString();
}

// A held name has nothing at the name itself, only the marker beside it, and another job moves
// on to the next name until it is released.
TEST_F(OutputNames, AHeldNameIsTakenUntilReleasedAndNothingIsPutAtIt) {
    ASSERT_EQ(Hold(0, "clip.flv"), In("clip.mp4"));
    EXPECT_EQ(Entries(), QStringList{"clip.mp4.kelvara.part"});
    EXPECT_EQ(ReadAll(In("clip.mp4.kelvara.part")),
              "kelvara " + QByteArray::number(::getpid()) + '\n');
    EXPECT_EQ(Hold(0, "clip.flv"), In("clip(1).mp4"));
    EXPECT_EQ(NameFor(Folder(), 0, "clip.flv"), In("clip(2).mp4"));

    held_.clear();
    EXPECT_TRUE(Entries().isEmpty()) << Entries().join(' ').toStdString();
    EXPECT_EQ(NameFor(Folder(), 0, "clip.flv"), In("clip.mp4"));
}

// Another process holds a marker with its lock: the name is taken while that process lives, and
// free (the marker taken over) once it is gone, however it ended.
TEST_F(OutputNames, AMarkerCountsOnlyWhileItsProcessHoldsIt) {
    const QString marker = In("clip.mp4.kelvara.part");
    QProcess holder;
    holder.start("flock",
                 {"--nonblock", "--no-fork", marker, "sh", "-c", "echo locked; exec sleep 600"});
    ASSERT_TRUE(holder.waitForReadyRead(60000)) << "flock could not take the marker";
    EXPECT_EQ(NameFor(Folder(), 0, "clip.flv"), In("clip(1).mp4"));
    EXPECT_TRUE(QFileInfo::exists(marker)) << "a held marker is never removed";

    ::kill(static_cast<pid_t>(holder.processId()), SIGKILL);
    ASSERT_TRUE(holder.waitForFinished());
    ASSERT_TRUE(QFileInfo::exists(marker)) << "a killed holder leaves its marker";
    ASSERT_EQ(Hold(0, "clip.flv"), In("clip.mp4"));
    EXPECT_EQ(ReadAll(marker), "kelvara " + QByteArray::number(::getpid()) + '\n');
    held_.clear();
    EXPECT_TRUE(Entries().isEmpty()) << Entries().join(' ').toStdString();

    // What a power cut leaves: a marker nobody holds, with a process id that may be anyone's.
    ASSERT_TRUE(WriteFile(marker, "kelvara 1\n"));
    EXPECT_EQ(NameFor(Folder(), 0, "clip.flv"), In("clip.mp4"));
    EXPECT_TRUE(Entries().isEmpty()) << Entries().join(' ').toStdString();

    // One left with a longer text than ours is rewritten whole, so that it reads as ours and
    // is removed as ours.
    ASSERT_TRUE(WriteFile(marker, "kelvara 4000000000000\n"));
    ASSERT_EQ(Hold(0, "clip.flv"), In("clip.mp4"));
    EXPECT_EQ(ReadAll(marker), "kelvara " + QByteArray::number(::getpid()) + '\n');
    held_.clear();
    EXPECT_TRUE(Entries().isEmpty()) << Entries().join(' ').toStdString();
}

// Markers are only ever small files of ours: anything else at a marker's name is left as it is,
// and its output name counts as taken.
TEST_F(OutputNames, WhateverElseLiesAtAMarkersNameIsLeftAlone) {
    const QByteArray large(4096, 'x');
    ASSERT_TRUE(WriteFile(In("big.mp4.kelvara.part"), large));
    ASSERT_TRUE(WriteFile(In("note.mp4.kelvara.part"), "a note\n"));
    ASSERT_TRUE(QDir(Folder()).mkdir("dir.mp4.kelvara.part"));
    ASSERT_TRUE(QFile::link(In("target"), In("link.mp4.kelvara.part")));
    for (const char *name : {"big", "note", "dir", "link"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(NameFor(Folder(), 0, QString(name) + ".flv"), In(QString(name) + "(1).mp4"));
    }
    EXPECT_EQ(ReadAll(In("big.mp4.kelvara.part")), large);
    EXPECT_EQ(ReadAll(In("note.mp4.kelvara.part")), "a note\n");
    EXPECT_FALSE(QFileInfo::exists(In("target")));
}

// A folder, a link (even one that leads nowhere), a pipe or a socket at a candidate's name makes
// it taken, just as a file does: the row would otherwise fail after its whole conversion.
TEST_F(OutputNames, AnythingAtACandidatesNameMakesItTaken) {
    struct Case {
        const char *name;
        std::function<bool(const QString &)> make;
    };
    const Case cases[] = {
        {"file", [](const QString &path) { return WriteFile(path, "user's"); }},
        {"folder", [](const QString &path) { return QDir().mkdir(path); }},
        {"dangling link", [this](const QString &path) { return QFile::link(In("nowhere"), path); }},
        {"link to a folder", [this](const QString &path) { return QFile::link(Folder(), path); }},
        {"pipe",
         [](const QString &path) { return ::mkfifo(NativePath(path).constData(), 0600) == 0; }},
        {"socket",
         [](const QString &path) {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             const QByteArray native = NativePath(path);
             std::memcpy(address.sun_path, native.constData(),
                         std::min<size_t>(native.size(), sizeof address.sun_path - 1));
             const bool bound =
                 ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
             ::close(fd);
             return bound;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString stem = QString(c.name).replace(' ', '-');
        ASSERT_TRUE(c.make(In(stem + ".mov")));
        EXPECT_EQ(NameFor(Folder(), 3, stem + ".flv"), In(stem + "(1).mov"));
    }
    EXPECT_FALSE(QFileInfo::exists(In("nowhere")));
}

TEST_F(OutputNames, CallsRacingForOneNameEachGetTheirOwn) {
    constexpr int Threads = 8;
    constexpr int CallsEach = 25;
    std::vector<QStringList> names(Threads);
    std::vector<std::list<OutputReservation>> held(Threads);
    std::vector<std::thread> racers;
    for (int t = 0; t < Threads; ++t)
        racers.emplace_back([&, t] {
            for (int call = 0; call < CallsEach; ++call) {
                held[t].emplace_back();
                names[t] << MakeOutputName(Folder(), 1, "race.flv", held[t].back());
            }
        });
    for (std::thread &racer : racers)
        racer.join();
    QSet<QString> distinct;
    for (const QStringList &list : names)
        for (const QString &name : list)
            distinct.insert(name);
    EXPECT_EQ(distinct.size(), Threads * CallsEach);
    EXPECT_FALSE(distinct.contains(QString()));
}

TEST_F(OutputNames, AnUnwritableFolderStillGetsANameForTheEncoderToFailOn) {
    EXPECT_EQ(NameFor(In("missing"), 0, "clip.flv"), In("missing/clip.mp4"));
    EXPECT_FALSE(QFileInfo::exists(In("missing")));
}

// However long the source's name, the longest candidate, "(100000)" and the extension included,
// and its marker fit in one file name; the name is cut between characters, never inside one.
TEST_F(OutputNames, LongNamesAreShortenedSoEveryCandidateFits) {
    struct Case {
        const char *name;
        QString source;
        int format;
    };
    const Case cases[] = {
        {"250 ASCII bytes", QString(246, 'a') + ".flv", 0},
        {"250 bytes, two-dot extension", QString(246, 'b') + ".flv", 2},
        {"three-byte characters", QString(100, QChar(0x65E5)) + ".flv", 4},
        {"accents kept with their letters",
         QString("e") + QChar(0x0301) + QString(200, 'c') + QString("e") + QChar(0x0301) +
             QString("e") + QChar(0x0301) + QString(40, 'd') + ".flv",
         0},
        {"no extension", QString(255, 'n'), 3},
        {"bytes that are not UTF-8", PathFromNative(QByteArray(250, '\xE9') + ".flv"), 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString ext = FormatExtension(c.format);
        const QString plain = NameFor(Folder(), c.format, c.source);
        ASSERT_TRUE(plain.startsWith(Folder() + '/') && plain.endsWith(ext));
        const QString stem = plain.mid(Folder().size() + 1).chopped(ext.size());
        EXPECT_TRUE(c.source.startsWith(stem)) << "only cut, never changed";
        EXPECT_LE(NativePath(stem).size() + 8 + ext.size() + 13, 255);
        EXPECT_GT(NativePath(stem).size() + 8 + ext.size() + 13, 250) << "cut no more than needed";
        EXPECT_FALSE(stem.back().isHighSurrogate());
        EXPECT_NE(stem.back().category(), QChar::Mark_NonSpacing) << "an accent kept apart";
        EXPECT_FALSE(stem.endsWith(u'e')) << "a letter cut from its accent";

        // The longest candidate can be made, with its marker beside it.
        const QString longest = Folder() + '/' + stem + "(100000)" + ext;
        ASSERT_TRUE(WriteFile(longest, "x")) << "the longest candidate cannot be made";
        ASSERT_TRUE(WriteFile(longest + ".kelvara.part", "x"));
        ASSERT_TRUE(WriteFile(plain, "x"));
        EXPECT_EQ(NameFor(Folder(), c.format, c.source), Folder() + '/' + stem + "(1)" + ext);
        RemoveFilesIn(Folder());
        ASSERT_TRUE(Entries().isEmpty());
    }
}

// A name that is not valid UTF-8 keeps its exact bytes in the output's name.
TEST_F(OutputNames, ANameThatIsNotUtf8KeepsItsBytes) {
    const QByteArray native = "caf\xE9 \xFF\xFE.flv";
    const QString output = NameFor(Folder(), 0, PathFromNative(native));
    EXPECT_EQ(NativePath(output), NativePath(Folder()) + "/caf\xE9 \xFF\xFE.mp4");
    ASSERT_TRUE(WriteFile(output, "x"));
    EXPECT_EQ(NativePath(NameFor(Folder(), 0, PathFromNative(native))),
              NativePath(Folder()) + "/caf\xE9 \xFF\xFE(1).mp4");
}

// Partial files that encoders of ended jobs left for a name go once a job holds that name; those
// of running encoders and of other names stay.
TEST_F(OutputNames, AHeldNameSweepsItsPartialFilesWhoseEncoderIsGone) {
    QProcess ended; // a process id that is free again
    ended.start("sh", {"-c", "echo $$"});
    ASSERT_TRUE(ended.waitForFinished());
    const QString endedId = QString::fromLatin1(ended.readAllStandardOutput()).trimmed();
    const QStringList stale = {"clip.mp4.vostrel-" + endedId + ".part"};
    const QStringList kept = {
        QString("clip.mp4.vostrel-%1.part").arg(::getpid()), // its process runs
        "other.mp4.vostrel-" + endedId + ".part",            // another output's
        "clip.mp4.vostrel-" + endedId + ".part.kept",        // not the encoder's form
        "clip.mp4.vostrel-x" + endedId + ".part",
    };
    for (const QString &name : stale + kept)
        ASSERT_TRUE(WriteFile(In(name), "partial"));
    ASSERT_EQ(Hold(0, "clip.flv"), In("clip.mp4"));
    QStringList expected = kept;
    expected << "clip.mp4.kelvara.part";
    expected.sort();
    EXPECT_EQ(Entries(), expected);
}

TEST_F(OutputNames, EmptyWhenEverySuffixIsTaken) {
    Touch(In("full.mp4"));
    for (int i = 1; i <= 100000; ++i)
        Touch(In("full(" + QString::number(i) + ").mp4"));
    EXPECT_EQ(NameFor(Folder(), 0, "full.flv"), "");
    QFile::remove(In("full(100000).mp4"));
    EXPECT_EQ(NameFor(Folder(), 0, "full.flv"), In("full(100000).mp4"));
}

// A marker is its maker's alone, unless a group shares the folder: then the group's too, so that
// a member's job can take over what a killed job of another member left. A folder everyone may
// write in is shared by nobody in particular.
TEST_F(OutputNames, MarkersAreTheirMakersOrTheirFoldersGroups) {
    struct Case {
        const char *folder;
        mode_t mode;
        bool groupOfTheFolder;
        mode_t markerMode;
    };
    const Case cases[] = {
        {"private", 0700, false, 0600},
        {"set-group-id", 02770, true, 0660},
        {"group-writable", 0770, true, 0660},
        {"everyone's", 01777, false, 0600},
    };
    constexpr gid_t SharingGroup = 4242; // a group no process of the test's is in
    const mode_t umask = ::umask(022);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.folder);
        const QString folder = In(c.folder);
        ASSERT_TRUE(QDir().mkdir(folder));
        if (c.groupOfTheFolder &&
            ::chown(QFile::encodeName(folder).constData(), -1, SharingGroup) != 0) {
            ADD_FAILURE() << "the test cannot give the folder a group";
            continue;
        }
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), c.mode), 0);
        OutputReservation reservation;
        ASSERT_EQ(MakeOutputName(folder, 0, "clip.flv", reservation), folder + "/clip.mp4");
        struct stat marker {};
        ASSERT_EQ(
            ::lstat(QFile::encodeName(folder + "/clip.mp4.kelvara.part").constData(), &marker), 0);
        EXPECT_EQ(marker.st_mode & 07777, c.markerMode);
        if (c.groupOfTheFolder) {
            EXPECT_EQ(marker.st_gid, SharingGroup);
        }
    }
    ::umask(umask);
}

// A job of ours holds its marker under an exclusive lock and names itself in it. Any other lock
// on a marker, a shared one or one whose process the marker does not name, makes the name taken
// without its being waited for: a skipping row says why instead.
TEST_F(OutputNames, ALockedMarkerIsWaitedForOnlyWhenAJobOfOursHoldsIt) {
    struct Case {
        const char *what;
        QByteArray text; // the marker's
        int lock;
        OutputReservation::Outcome outcome;
    };
    pid_t gone = ::fork();
    if (gone == 0)
        ::_exit(0);
    ASSERT_GT(gone, 0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const QByteArray ours = "kelvara " + QByteArray::number(::getpid()) + '\n';
    const QByteArray anothers = "kelvara " + QByteArray::number(gone) + '\n';
    using Outcome = OutputReservation::Outcome;
    const Case cases[] = {
        {"the job it names holds it", ours, LOCK_EX, Outcome::Held},
        {"a shared lock beside the job it names", ours, LOCK_SH, Outcome::Foreign},
        {"a process it does not name holds it", anothers, LOCK_EX, Outcome::Foreign},
        {"a shared lock on what an ended job left", anothers, LOCK_SH, Outcome::Foreign},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RemoveFilesIn(Folder());
        const QString marker = In("clip.mp4.kelvara.part");
        ASSERT_TRUE(WriteFile(marker, c.text));
        const UniqueFd lock(::open(NativePath(marker).constData(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(::flock(lock.Get(), c.lock), 0);

        OutputReservation reservation;
        EXPECT_EQ(reservation.Reserve(NativePath(In("clip.mp4"))), c.outcome);
        const bool job = c.outcome == Outcome::Held;
        EXPECT_EQ(reservation.Problem().contains("is not a running Kelvara job"), !job)
            << reservation.Problem().toStdString();
        EXPECT_EQ(OutputReservation::MarkerHolder(NativePath(In("clip.mp4"))),
                  job ? OutputReservation::Holder::Job : OutputReservation::Holder::Other);
        EXPECT_EQ(NameFor(Folder(), 0, "clip.flv"), In("clip(1).mp4"));

        const OutputChoice choice =
            ChooseOutputName(Folder(), 0, "clip.flv", "file:/in/clip.flv", reservation);
        EXPECT_EQ(choice.Result, job ? OutputChoice::Kind::Held : OutputChoice::Kind::Refused);
        EXPECT_EQ(choice.Path, In("clip.mp4"));
        EXPECT_EQ(choice.Reason.isEmpty(), job);
        EXPECT_EQ(ReadAll(marker), c.text) << "a marker held by another is never changed";
        EXPECT_EQ(Entries(), QStringList{"clip.mp4.kelvara.part"});
    }
}

// A run that keeps what it finds looks for its own input's output: the first candidate that
// holds one made from it, or records no source at all; another input's is passed over.
TEST_F(OutputNames, SkippingFindsItsOwnInputsOutputAmongTheNumberedNames) {
    const auto output = [this](const QString &name, const QByteArray &source) {
        ASSERT_TRUE(WriteFile(In(name), "a complete output"));
        if (!source.isEmpty()) {
            ASSERT_TRUE(WriteSourceRecord(In(name), source));
        }
    };
    output("clip.mp4", "file:/a/clip.flv");
    output("clip(1).mp4", "file:/b/clip.flv");
    output("other.mp4", {});
    struct Case {
        const char *name;
        QByteArray source;
        OutputChoice::Kind result;
        const char *path;
    };
    const Case cases[] = {
        {"clip.flv", "file:/a/clip.flv", OutputChoice::Kind::Found, "clip.mp4"},
        {"clip.flv", "file:/b/clip.flv", OutputChoice::Kind::Found, "clip(1).mp4"},
        {"clip.flv", "file:/c/clip.flv", OutputChoice::Kind::Reserved, "clip(2).mp4"},
        {"other.flv", "file:/c/other.flv", OutputChoice::Kind::Found, "other.mp4"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.source.toStdString());
        OutputReservation reservation;
        const OutputChoice choice = ChooseOutputName(Folder(), 0, c.name, c.source, reservation);
        EXPECT_EQ(choice.Result, c.result);
        EXPECT_EQ(choice.Path, In(c.path));
        EXPECT_EQ(reservation.Holds(), c.result == OutputChoice::Kind::Reserved);
    }
    EXPECT_EQ(ReadSourceRecord(In("clip(1).mp4")), "file:/b/clip.flv");

    // The plain name's job failed after another input had to take a numbered name: that one
    // is still found, and the plain name is free for the input that has none.
    ASSERT_TRUE(QFile::remove(In("clip.mp4")));
    OutputReservation reservation;
    EXPECT_EQ(ChooseOutputName(Folder(), 0, "clip.flv", "file:/b/clip.flv", reservation).Path,
              In("clip(1).mp4"));
    EXPECT_EQ(ChooseOutputName(Folder(), 0, "clip.flv", "file:/a/clip.flv", reservation).Path,
              In("clip.mp4"));
    EXPECT_TRUE(reservation.Holds());
}
