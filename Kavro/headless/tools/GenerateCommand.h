#pragma once

// kavro-generate's whole run, apart from the process it runs in: the command line is read, checked
// and carried out, with the paths written on `out` and progress and messages on `err`.

#include <StableDiffusion/CancellationToken.h>

#include <QStringList>

#include <cstdio>

namespace Kavro {

// `arguments` starts with the program's name. Returns the exit status: 0 done, 1 failed (an unknown
// name, an unreadable file, a setting the model cannot run ...), 2 a wrong command line or a value
// outside what Kavro takes, 130 stopped by `interruption` (the pictures finished by then are
// written).
int runGenerateCommand(const QStringList& arguments, std::FILE* out, std::FILE* err,
                       const StableDiffusion::CancellationToken& interruption);

}  // namespace Kavro
