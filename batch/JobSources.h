#pragma once

#include <QString>

namespace kelvara {

// Whether the trimmed `text` may become a watch-page row of the site at `siteBase`: it begins
// with `siteBase` in any letter case, and is neither empty nor the bare watch address of the
// site in its exact letter case. Anything refused gets "Please input a YouTube webpage URL.".
bool IsWatchPageAddress(const QString &text, const QString &siteBase);

} // namespace kelvara
