/*
 * Checks how SetSignalDispositions changes signal settings that a process may have inherited. Each
 * case installs a starting disposition, makes the call, and reads the result back from the system.
 * Dispositions belong to the whole process, so a scope object restores the tested signal before
 * the next case starts.
 */
#include "util/SignalSettings.h"

#include <gtest/gtest.h>

#include <csignal>

using namespace kelvara;

namespace {

// Does nothing; its address stands for a handler that somebody installed and that must survive the
// call.
void Handler(int) {}

struct Disposition {
    void (*handler)(int);
    int flags;
};

Disposition Current(int signal) {
    // A null new action makes sigaction report the current one without changing it.
    struct sigaction action {};
    ::sigaction(signal, nullptr, &action);
    // Other flags are masked out so that they cannot upset the comparison.
    return {action.sa_handler, action.sa_flags & SA_NOCLDWAIT};
}

// Sets a disposition for the test and puts back the one before when it ends.
class ScopedDisposition {
public:
    ScopedDisposition(int signal, Disposition disposition) : signal_(signal) {
        struct sigaction action {};
        action.sa_handler = disposition.handler;
        action.sa_flags = disposition.flags;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal_, &action, &previous_);
    }
    ~ScopedDisposition() { ::sigaction(signal_, &previous_, nullptr); }
    // A copy would restore the old disposition a second time, perhaps over a newer one.
    ScopedDisposition(const ScopedDisposition &) = delete;
    ScopedDisposition &operator=(const ScopedDisposition &) = delete;

private:
    int signal_;
    struct sigaction previous_ {};
};

} // namespace

TEST(SetSignalDispositions, ChildStatusesCanBeCollectedAndABrokenPipeIsAnError) {
    struct Case {
        const char *name;
        int signal;
        Disposition inherited;
        Disposition expected;
    };
    // While SIGCHLD is ignored or has SA_NOCLDWAIT, children leave no status for waitpid, so both
    // are undone, yet a handler stays. Ignoring SIGPIPE makes a write to a broken pipe fail with
    // EPIPE instead of ending the process.
    const Case cases[] = {
        {"SIGCHLD ignored", SIGCHLD, {SIG_IGN, 0}, {SIG_DFL, 0}},
        {"SIGCHLD ignored, no zombies", SIGCHLD, {SIG_IGN, SA_NOCLDWAIT}, {SIG_DFL, 0}},
        {"SIGCHLD default, no zombies", SIGCHLD, {SIG_DFL, SA_NOCLDWAIT}, {SIG_DFL, 0}},
        {"SIGCHLD default", SIGCHLD, {SIG_DFL, 0}, {SIG_DFL, 0}},
        {"SIGCHLD handled, no zombies", SIGCHLD, {Handler, SA_NOCLDWAIT}, {Handler, 0}},
        {"SIGCHLD handled", SIGCHLD, {Handler, 0}, {Handler, 0}},
        {"SIGPIPE default", SIGPIPE, {SIG_DFL, 0}, {SIG_IGN, 0}},
        {"SIGPIPE ignored", SIGPIPE, {SIG_IGN, 0}, {SIG_IGN, 0}},
        {"SIGPIPE handled", SIGPIPE, {Handler, 0}, {Handler, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Needs its name: an unnamed temporary would restore the old setting before the call
        // below.
        const ScopedDisposition inherited(c.signal, c.inherited);
        SetSignalDispositions();
        const Disposition now = Current(c.signal);
        EXPECT_EQ(now.handler, c.expected.handler);
        EXPECT_EQ(now.flags, c.expected.flags);
    }
}
