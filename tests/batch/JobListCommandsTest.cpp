/*
 * Runs the commands that add and delete jobs on a real JobListModel, then compares the row each
 * asks to select, the message it returns and the rows left. The steps of a test share one model,
 * so their order matters: later expectations count on rows that earlier steps added or removed.
 */
#include "batch/JobListCommands.h"

#include "QStringPrinter.h"

#include <gtest/gtest.h>

using namespace kelvara;

namespace {

const QString Site = "http://www.youtube.com";

// An absent message reads as an empty text, so "no message" can be compared like any other.
QString InformationOf(const ListCommandResult &result) {
    return result.Information ? result.Information->Text() : QString();
}

} // namespace

TEST(JobListCommands, AddedFilesAreListedOnceAndTheLastOneIsSelected) {
    JobListModel jobs;
    BatchState state;
    EXPECT_EQ(AddLocalFiles(jobs, state, {"/v/a.flv", "/w/b.flv"}).SelectRow, 1);
    EXPECT_EQ(state.OutputFolder, "/w");

    // The same files in reverse order: the last one named is now "/v/a.flv", which already sits in
    // row 0.
    const ListCommandResult again = AddLocalFiles(jobs, state, {"/w/b.flv", "/v/a.flv"});
    EXPECT_EQ(again.SelectRow, 0) << "a listed file is selected, not added";
    EXPECT_EQ(InformationOf(again), "");
    EXPECT_EQ(jobs.RowCount(), 2);
    EXPECT_EQ(state.OutputFolder, "/v") << "a listed file still moves the output folder";

    // With no files there is no last one: nothing is selected and the folder of the call before
    // stays.
    EXPECT_EQ(AddLocalFiles(jobs, state, {}).SelectRow, -1);
    EXPECT_EQ(state.OutputFolder, "/v");
}

TEST(JobListCommands, AnAddressIsTrimmedListedOnceOrRefused) {
    JobListModel jobs;
    const struct {
        QString typed;
        int selected;
        QString information;
    } cases[] = {
        {" \thttp://www.youtube.com/watch?v=abc \n", 0, ""},
        {"http://www.youtube.com/watch?v=abc", 0, ""}, // listed: selected again
        {"http://www.youtube.com/watch?v=def", 1, ""},
        {"http://www.youtube.com/watch?v=", -1, "Please input a YouTube webpage URL."},
        {"http://elsewhere.example/watch?v=abc", -1, "Please input a YouTube webpage URL."},
        {"   ", -1, "Please input a YouTube webpage URL."},
    };
    // Rows pile up from case to case: the first adds row 0 under its trimmed address, the second
    // finds it there, and "def" becomes row 1.
    for (const auto &c : cases) {
        const ListCommandResult result = AddYouTubePage(jobs, c.typed, Site);
        EXPECT_EQ(result.SelectRow, c.selected) << c.typed.toStdString();
        EXPECT_EQ(InformationOf(result), c.information) << c.typed.toStdString();
    }
    ASSERT_EQ(jobs.RowCount(), 2);
    EXPECT_EQ(jobs.Kind(0), JobKind::YouTubePage);
    EXPECT_EQ(jobs.Source(0), "http://www.youtube.com/watch?v=abc");
}

TEST(JobListCommands, DeletingSelectsTheRowBeforeOrTheFirst) {
    JobListModel jobs;
    for (const char *source : {"/a.flv", "/b.flv", "/c.flv"})
        jobs.AppendRow(JobKind::LocalFile, source);
    EXPECT_EQ(InformationOf(DeleteJob(jobs, -1)), "Please select one FLV file or youtube page.");
    EXPECT_EQ(jobs.RowCount(), 3);
    EXPECT_EQ(DeleteJob(jobs, 2).SelectRow, 1);
    // Row 0 has no row before it, so the selection stays at 0, where "/b.flv" has moved up.
    EXPECT_EQ(DeleteJob(jobs, 0).SelectRow, 0);
    EXPECT_EQ(jobs.Source(0), "/b.flv");
    const ListCommandResult last = DeleteJob(jobs, 0);
    EXPECT_EQ(last.SelectRow, -1) << "nothing is left to select";
    EXPECT_EQ(InformationOf(last), "");
    EXPECT_EQ(jobs.RowCount(), 0);
}
