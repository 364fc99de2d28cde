#pragma once

// The signal settings the program relies on, whatever it inherited from whoever started it.
namespace kelvara {

// SIGCHLD back to its default where it was ignored (or set to leave no zombies), so that every
// child's exit status can be collected; SIGPIPE ignored where it had its default, so that a
// peer that goes away is a failed write, not the end of the program. Handlers that the host
// program installed are kept.
void SetSignalDispositions();

} // namespace kelvara
