// A fault in any code the transcriber runs (the speech engine's above all) still ends the run in
// one object: SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT write a fixed "failed" line and exit
// with status 1, from a handler that makes only async-signal-safe calls and runs on a stack of
// its own, so that a stack that has overflowed or could not grow is caught too.
#pragma once

// Installs the handler for the whole process, and its stack for the calling (main) thread.
// The program's entry calls it before the libraries' initialisers run (from .preinit_array on
// ELF systems, but for a sanitizer's build) and again through guardUnexpectedEnds, which
// changes nothing the second time. A process forked from this one (a decoding worker) that
// meets such a signal dies of it without writing anything, so that its parent reports it.
void guardFatalSignals();

// Gives the calling thread a signal stack of its own, once per thread; a thread without one
// still gets the object for a fault, but not for a stack overflow. The main flow calls it on
// every thread it hands work to; an engine that starts threads of its own calls it first thing
// on each. Callable from any thread, before or after guardFatalSignals.
void armFatalSignalStack();
