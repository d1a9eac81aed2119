// Calls whose work runs without the interpreter lock may still be running when the process exits (daemon
// threads at interpreter exit). The libraries' own teardown at exit (the thread pool's among them) must
// not run under their feet: while any such call is in flight, exit() ends the process at once with its
// status, after flushing stdio.
#pragma once

namespace qv::exit_guard {

// A thread is about to work without the interpreter lock / has it back.
void enter() noexcept;
void leave() noexcept;

// Puts the check in front of the exit handlers registered so far. Done when the module loads, and again
// after loading a library whose teardown a call in flight may be using.
void install() noexcept;

}  // namespace qv::exit_guard
