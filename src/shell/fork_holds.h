// The request's holds across a fork in the middle of a request (see
// hold_for_fork, directory.h). Engine-facing.
#pragma once

namespace lf {

// Once per process: the handler of every fork's child, and pcntl_fork
// wrapped when the engine has it. remove_fork_holds puts pcntl_fork back.
void install_fork_holds();
void remove_fork_holds();

}  // namespace lf
