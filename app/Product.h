#pragma once

// The product's names, as the window, the desktop entry and the notices show them.
namespace kelvara {

inline constexpr char ApplicationName[] = "Kelvara";
inline constexpr char ProgramTitle[] = "Kelvara 2009.2.20";
inline constexpr char ProductWebAddress[] = "https://kelvara.example/";
inline constexpr char ProductSiteName[] = "kelvara.example";
// The desktop entry's name without ".desktop", and the icon's name in the icon theme.
inline constexpr char DesktopEntryName[] = "example.kelvara.Kelvara";
inline constexpr char IconName[] = "kelvara";

} // namespace kelvara
