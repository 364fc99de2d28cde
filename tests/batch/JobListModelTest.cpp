/*
 * Checks the table model of the job list: what its rows hold, what it shows through Qt's model
 * interface and which changes it signals. Rows are appended, changed by row number, and read back
 * through the typed getters or through data() with a column and a role. Deleting a row renumbers
 * those after it, so later steps use the new numbers.
 */
#include "batch/JobListModel.h"

#include "QStringPrinter.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>

using namespace kelvara;

TEST(JobListModel, RowsKeepTheirKindSourceAndOutputInOrder) {
    JobListModel jobs;
    // The tester follows the model's signals and checks its consistency at each change. In Fatal
    // mode a broken rule, such as a row removed without its begin and end calls, aborts the whole
    // test program.
    QAbstractItemModelTester tester(&jobs, QAbstractItemModelTester::FailureReportingMode::Fatal);

    EXPECT_EQ(jobs.AppendRow(JobKind::LocalFile, "/videos/a.flv"), 0);
    EXPECT_EQ(jobs.AppendRow(JobKind::YouTubePage, "http://www.youtube.com/watch?v=abc"), 1);
    EXPECT_EQ(jobs.AppendRow(JobKind::LocalFile, "/videos/c.flv"), 2);
    EXPECT_EQ(jobs.RowCount(), 3);
    EXPECT_EQ(jobs.Output(1), "") << "a new row has an empty output";

    jobs.SetOutput(0, "/out/a.mp4");
    jobs.SetOutput(2, "/out/c.mp4");
    // The old rows 1 and 2 become 0 and 1, so the output set on row 2 is read at row 1 below.
    jobs.DeleteRow(0);
    ASSERT_EQ(jobs.RowCount(), 2);
    EXPECT_EQ(jobs.Kind(0), JobKind::YouTubePage) << "the kind travels with its row";
    EXPECT_EQ(jobs.Source(0), "http://www.youtube.com/watch?v=abc");
    EXPECT_EQ(jobs.Kind(1), JobKind::LocalFile);
    EXPECT_EQ(jobs.Output(1), "/out/c.mp4");
    EXPECT_EQ(jobs.data(jobs.index(1, JobListModel::OutputColumn)).toString(), "/out/c.mp4");
    // The role gives the kind as a number, 1 for the YouTube page that is now in row 0.
    EXPECT_EQ(jobs.data(jobs.index(0, 0), JobListModel::KindRole).toInt(), 1);

    jobs.ClearOutputs();
    EXPECT_EQ(jobs.Output(1), "");
    jobs.DeleteRow(5);
    jobs.DeleteRow(-1);
    EXPECT_EQ(jobs.RowCount(), 2) << "rows outside the list are ignored";
    // The last row goes first: after deleting row 0, a row 1 would no longer exist and its
    // deletion would be ignored.
    jobs.DeleteRow(1);
    jobs.DeleteRow(0);
    EXPECT_EQ(jobs.RowCount(), 0);
}

TEST(JobListModel, ShowsThreeColumnsWithTheirCaptions) {
    JobListModel jobs;
    EXPECT_EQ(jobs.columnCount(), 3);
    EXPECT_EQ(jobs.headerData(0, Qt::Horizontal).toString(), "FLV File / YouTube WebPage URL");
    EXPECT_EQ(jobs.headerData(1, Qt::Horizontal).toString(), "Output MP4 Video");
    EXPECT_EQ(jobs.headerData(2, Qt::Horizontal).toString(), "Status");
    jobs.AppendRow(JobKind::LocalFile, "/a.flv");
    EXPECT_FALSE(jobs.flags(jobs.index(0, 0)).testFlag(Qt::ItemIsEditable));
}

TEST(JobListModel, FindSourceIsExactAndCaseSensitive) {
    JobListModel jobs;
    jobs.AppendRow(JobKind::LocalFile, "/v/Clip.flv");
    jobs.AppendRow(JobKind::YouTubePage, "http://www.youtube.com/watch?v=x");
    EXPECT_EQ(jobs.FindSource("/v/Clip.flv"), 0);
    EXPECT_EQ(jobs.FindSource("/v/clip.flv"), -1);
    EXPECT_EQ(jobs.FindSource("http://www.youtube.com/watch?v=x"), 1);
    // The model doesn't trim, so a caller must do so before looking up, or a stray blank makes a
    // listed address look new.
    EXPECT_EQ(jobs.FindSource("http://www.youtube.com/watch?v=x "), -1);
}

TEST(JobListModel, OutputChangesAreAnnouncedToTheView) {
    JobListModel jobs;
    jobs.AppendRow(JobKind::LocalFile, "/a.flv");
    jobs.AppendRow(JobKind::LocalFile, "/b.flv");
    // Created after the rows are appended, the spy counts only the changes below, and its count is
    // a running total.
    QSignalSpy changed(&jobs, &QAbstractItemModel::dataChanged);
    jobs.SetOutput(1, "/b.mp4");
    ASSERT_EQ(changed.count(), 1);
    // The first argument of dataChanged is the top left cell of the changed range, which tells the
    // output column from the status column.
    EXPECT_EQ(changed[0][0].toModelIndex(), jobs.index(1, JobListModel::OutputColumn));
    jobs.SetState(0, RowState::Converting);
    ASSERT_EQ(changed.count(), 2);
    EXPECT_EQ(changed[1][0].toModelIndex(), jobs.index(0, JobListModel::StatusColumn));
    jobs.ClearOutputs();
    // Clearing two rows raises the count from 2 to 3: one signal covers them both.
    EXPECT_EQ(changed.count(), 3);
}

// The Status cell of each state, its tip, and what a new batch leaves of it.
TEST(JobListModel, TheStatusCellShowsTheStateAndAFailuresReason) {
    JobListModel jobs;
    QAbstractItemModelTester tester(&jobs, QAbstractItemModelTester::FailureReportingMode::Fatal);
    jobs.AppendRow(JobKind::LocalFile, "/v/a.flv");
    const auto cell = [&jobs](int role) {
        return jobs.data(jobs.index(0, JobListModel::StatusColumn), role).toString();
    };
    struct Case {
        RowState state;
        int percent;
        QString shown;
    };
    // Only Downloading and Converting show the percentage. The 50 given to the other states must
    // not appear, and a drop from 100 to 0 must be shown as it is.
    const Case cases[] = {
        {RowState::Waiting, 50, "Waiting"},
        {RowState::Downloading, 41, "Downloading 41 %"},
        {RowState::Converting, 100, "Converting 100 %"},
        {RowState::Converting, 0, "Converting 0 %"},
        {RowState::Done, 50, "Done"},
        {RowState::Stopped, 50, "Stopped"},
    };
    for (const Case &c : cases) {
        // The state is set before the progress, so that the percentage applies to the state under
        // test.
        jobs.SetState(0, c.state);
        jobs.SetProgress(0, c.percent);
        EXPECT_EQ(cell(Qt::DisplayRole), c.shown);
        EXPECT_EQ(cell(Qt::AccessibleTextRole), c.shown);
        EXPECT_EQ(cell(Qt::ToolTipRole), "");
    }

    // The third part is the encoder's own word: it becomes the tip, while Text() gives the message
    // without it.
    jobs.SetFailed(0, {MessageId::RowNotConverted, "/v/a.flv", "vostrel: No space left on device"});
    EXPECT_EQ(cell(Qt::DisplayRole), "Failed");
    EXPECT_EQ(cell(Qt::ToolTipRole), "vostrel: No space left on device");
    EXPECT_EQ(cell(Qt::AccessibleDescriptionRole), "vostrel: No space left on device");
    EXPECT_EQ(jobs.Failure(0).Text(), "Can't convert \"/v/a.flv\".");
    jobs.SetFailed(0, {MessageId::PageUnreadable, "http://x/watch?v=a"});
    EXPECT_EQ(cell(Qt::ToolTipRole), "Can't read YouTube webpage \"http://x/watch?v=a\".")
        << "without the encoder's word, the message says why";

    jobs.SetOutput(0, "/out/a.mp4");
    // Clearing the outputs also takes a failed row back to Waiting and drops its reason, so no old
    // tip remains.
    jobs.ClearOutputs();
    EXPECT_EQ(jobs.State(0), RowState::Waiting);
    EXPECT_EQ(cell(Qt::DisplayRole), "Waiting");
    EXPECT_EQ(cell(Qt::ToolTipRole), "");
    EXPECT_EQ(jobs.Output(0), "");
}
