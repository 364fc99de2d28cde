#include "batch/BatchDriver.h"

namespace kelvara {

// Until the watch-page source is wired in, a watch-page row stops the batch as a page that
// could not be read.
void BatchDriver::RunYouTubeJob() {
    view_.ShowError("Can't read YouTube webpage \"" + state_.CurrentSource + "\".");
    if (view_.IsBusy())
        view_.SetControlsEnabled(true);
}

void BatchDriver::AbortYouTubeJob() {}

} // namespace kelvara
