#pragma once

#include <QString>

namespace kelvara {

// The output formats, in the selector's order. Every fact of a format (its label, its name on
// the command line, its extension and its encoder options) lives in one table behind these,
// and so does their number: a new format is one new row there.
extern const int FormatCount;

// Selector label of format `index` (0 to FormatCount - 1); empty for any other value.
QString FormatLabel(int index);

// The format's name on the command line ("mp4", "divx", ...); empty for any other value.
QString FormatName(int index);

// Output extension of format `index`; ".mp4" for any other value.
QString FormatExtension(int index);

// The encoder options of format `index`, each starting with a blank; for any other value, the
// plain options of an unknown format.
QString EncoderOptions(int index);

// A full path for a new output file named after `name` in `outputFolder`, in the format's
// extension, never an existing file: "(1)", "(2)", ... up to "(100000)" is added when taken.
// The name is reserved by creating an empty file there, which the encoder overwrites and a
// failed job removes. Empty when every candidate exists.
QString MakeOutputName(const QString &outputFolder, int formatIndex, const QString &name);

} // namespace kelvara
