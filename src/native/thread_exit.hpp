// A thread the runtime ends while it finalizes. A daemon thread that wants the GIL back once the interpreter has
// begun to finalize is ended where it asks for it: glibc's pthread_exit unwinds its stack, native frames
// included, with the thread state already gone (the unwinding is abi::__forced_unwind, which a handler must
// let pass: one that swallows it aborts the process). While it unwinds, nothing may touch the interpreter.
//
// The bridge makes every native frame correct under that unwinding:
// - a reference the extension releases with no thread state is left as it is (thread_exit.cpp: every
//   deallocation the extension's code starts goes through it, pybind11's objects included);
// - where the extension's code takes the GIL back on a thread the runtime would end, the thread waits
//   there for the process to exit instead (thread_exit.cpp again);
// - every catch-all of the code is VP_CATCH_ALL, which lets the unwinding pass untouched;
// - a destructor that does more than release references (restores interpreter state, calls Python) does
//   nothing unless thread_state_attached();
// - no holder takes the GIL back in its destructor.
#pragma once

#include "native/python.hpp"

#if defined(__GLIBCXX__)
#include <cxxabi.h>
// `catch (...)` that lets the unwinding of a thread the runtime ends pass through, rethrown before
// anything runs: `try { ... } VP_CATCH_ALL { ...; throw; }`.
#define VP_CATCH_ALL                \
    catch (abi::__forced_unwind &) { \
        throw;                      \
    }                               \
    catch (...)
#else
#define VP_CATCH_ALL catch (...)
#endif

namespace vp {

// Whether this thread holds its thread state, as all code that touches the interpreter does: false
// while the runtime ends the thread, when a destructor must leave the interpreter alone.
inline bool thread_state_attached() { return PyThreadState_GetUnchecked() != nullptr; }

// Notes, in an atexit callback, the thread that finalizes the runtime (where the GIL is taken, that thread
// goes on as ever). Called once, by the extension's entry point.
void note_finalizing_thread_at_exit();

}  // namespace vp
