// What the process inherits from its parent and must set right before it
// does anything else, and give back on the way out: signal dispositions, the
// signal mask, and the file status flags of standard output, whose open file
// description the parent (or its shell) goes on using after we are gone.
#pragma once

namespace zorvane {

// On the main thread, first thing, before any other thread exists (threads
// inherit the mask): SIGPIPE and SIGXFSZ ignored, SIGTERM, SIGINT and SIGHUP
// unblocked, standard output made non-blocking with its flags remembered.
void prepareProcess();

// Puts standard output's file status flags back as they were found, then
// ends the process at once, without static destructors.
[[noreturn]] void exitProcess(int code);

}  // namespace zorvane
