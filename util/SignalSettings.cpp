/*
 * Reads each signal's current disposition and writes it back only if a change is needed, so
 * running it again alters nothing.
 */
#include "util/SignalSettings.h"

#include <csignal>

namespace kelvara {

void SetSignalDispositions() {
    struct sigaction child {};
    if (::sigaction(SIGCHLD, nullptr, &child) == 0) {
        // sa_handler may share storage with sa_sigaction, so it is compared only while SA_SIGINFO
        // is clear.
        const bool ignored = (child.sa_flags & SA_SIGINFO) == 0 && child.sa_handler == SIG_IGN;
        if (ignored || (child.sa_flags & SA_NOCLDWAIT) != 0) {
            if (ignored)
                child.sa_handler = SIG_DFL;
            child.sa_flags &= ~SA_NOCLDWAIT;
            ::sigaction(SIGCHLD, &child, nullptr);
        }
    }
    struct sigaction pipe {};
    if (::sigaction(SIGPIPE, nullptr, &pipe) == 0 && pipe.sa_handler == SIG_DFL &&
        (pipe.sa_flags & SA_SIGINFO) == 0) {
        pipe.sa_handler = SIG_IGN;
        ::sigaction(SIGPIPE, &pipe, nullptr);
    }
}

} // namespace kelvara
