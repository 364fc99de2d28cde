#pragma once

#include "util/OutputReservation.h"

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
// extension, never a name where anything is: "(1)", "(2)", ... up to "(100000)" is added when
// taken (by anything at all, or by another running job). A name too long for the counter, the
// extension and the reservation marker in one file name is shortened. The name is held by
// `reservation` until it is released. Empty when every candidate is taken.
QString MakeOutputName(const QString &outputFolder, int formatIndex, const QString &name,
                       OutputReservation &reservation);

// The name MakeOutputName tries first, whatever is there.
QString PlainOutputName(const QString &outputFolder, int formatIndex, const QString &name);

// Whether `path` holds a complete output: a regular file (not a link) with something in it. The
// encoder puts its file at the name only once it is complete, so nothing else looks so but a
// file of someone else's.
bool HoldsCompleteOutput(const QString &path);

// Whether the complete output at `path` was made from `source` (its record, as
// ReadSourceRecord gives it), or records nothing to tell.
bool IsOutputOf(const QString &path, const QByteArray &source);

// What a re-run that keeps the outputs it finds makes of a name.
struct OutputChoice {
    enum class Kind {
        Reserved, // Path is new and held by the reservation, as MakeOutputName gives it
        Found,    // Path holds a complete output made from the input: nothing is to be done
        Held,     // a running job holds Path: ask again once it may have ended
        Refused,  // Path's marker is locked by something that is no job of ours, or the folder
                  // refuses markers: Reason says which, and the row cannot go on
        NoName,   // every candidate is taken
    };
    Kind Result = Kind::NoName;
    QString Path;
    QString Reason;
    bool HolderUntraceable = false; // Held by a lock this host cannot trace to a job
};

// MakeOutputName for a run that converts only what is missing. The candidates are looked at in
// MakeOutputName's order, up to the first free numbered one: one that holds a complete output
// made from `source` (or recording no source) is the row's result, and one that holds another
// input's output is passed over. Then the first free candidate is held for the row, and one
// that a running job holds (in this process or another) is waited for rather than passed over,
// so that one input is converted once however many runs race for it.
OutputChoice ChooseOutputName(const QString &outputFolder, int formatIndex, const QString &name,
                              const QByteArray &source, OutputReservation &reservation);

} // namespace kelvara
