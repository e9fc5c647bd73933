// An interrupted run leaves nothing: on SIGINT, SIGTERM and SIGHUP every
// private directory the tool made (staging beside an output, scratch under
// TMPDIR) is emptied and removed, and the tool ends with 128 + the signal's
// number, as a shell reports a command the signal ended.
//
// The handler may run at any instruction of the tool or of the library, on
// any thread, so it only reads a fixed table filled before the long calls
// and makes system calls that are safe there (fstatat, getdents64, unlinkat,
// _exit).  It keeps every rule of the directories themselves: it works
// through the descriptors the tool holds, never by path and never
// recursively, and removes a directory only while its name is still the one
// that was made.
#ifndef TESSEL_TOOL_INTERRUPTS_H
#define TESSEL_TOOL_INTERRUPTS_H

#include <signal.h>
#include <sys/stat.h>

#include <string>

namespace tool {

// Installs the handler.  A signal the tool was started with ignored (nohup,
// a background job of a shell without job control) stays ignored.
void cleanUpOnInterrupt();

// The three signals held back while this lives, so that a directory made is
// in the table before an interruption can find it missing; a signal that
// arrived meanwhile is handled when this ends.
class InterruptsHeld {
public:
    InterruptsHeld();
    ~InterruptsHeld();
    InterruptsHeld(const InterruptsHeld&) = delete;
    InterruptsHeld& operator=(const InterruptsHeld&) = delete;

private:
    sigset_t saved_;
};

// Puts the private directory `name` in `parent` (both descriptors stay open
// while it is in the table; `self` open for reading) with the inode `made`
// in the table.  The slot, or -1 when the table is full.
int removeOnInterrupt(int parent, int self, const std::string& name, const struct stat& made);
// Takes the slot out of the table; -1 is no slot.
void forgetOnInterrupt(int slot);

}  // namespace tool

#endif
