// The install-and-serve loop of xfluor: it opens one link from its command
// line, installs the function Xfluor with the peer and answers call packets
// until the link ends or a terminate message arrives.
//
// Everything here is process-wide state of one program run; the functions
// have C linkage. The loop reaches the link library only through velotrix.h.
#ifndef XFLUOR_SERVE_H
#define XFLUOR_SERVE_H

#include "velotrix.h"

#include <atomic>

extern "C" {

// One installed function: the dispatch checks the argument List against
// count (negative: the arguments are not looked at) and at_least (0: exactly
// count arguments, else at least count), then calls handler, which answers
// nonzero when it has put the answer. name is not consulted.
typedef int (*tramp_handler)(link_record *link);
struct tramp_entry {
    int count;
    int at_least;
    tramp_handler handler;
    const char *name;
};

// The library environment, made by _QXMain and cleared when it ends.
extern environment_record *stdenv;
// The link of the call being answered; set just before a handler runs.
extern link_record *stdlink;
// Installed on the link when set; none in this program.
extern yield_function stdyielder;
// Installed on the link; QXDefaultHandler unless set before _QXMain.
extern message_handler stdhandler;

// Written by the message handler, which may run in signal context or on a
// device thread, and read by the main thread: lock-free atomics.
// QXAbort: abort, interrupt or terminate seen; cleared before each call and
// when QXAnswer returns. QXDone: terminate seen; never cleared, and the exit
// status is 0 only when it is set.
extern std::atomic<int> QXAbort;
extern std::atomic<int> QXDone;

// Argument vector of QXMainArgv for up to XFLUOR_FAR_ARGV_SIZE arguments (a longer
// vector is allocated).
#define XFLUOR_FAR_ARGV_SIZE 128
extern char *far_argv[XFLUOR_FAR_ARGV_SIZE];

// The installed functions: one entry {3, 0, _tr0, "xfluor"}.
extern const tramp_entry _tramps[1];
// The evaluation strings sent at installation: groups of pieces, each group
// ended by NULL, the list ended by an empty group.
extern const char *const evalstrs[];

// Entry points; each answers the exit status (0 only after a terminate).
int QXMain(int argc, char **argv);
// The arguments from first up to last.
int QXMainArgv(char **first, char **last);
// The link options in one command-line text.
int QXMainString(const char *commandline);
// The three above: a command-line text when commandline is not NULL, else
// the arguments from first up to last.
int _QXMain(char **first, char **last, const char *commandline);

// The installation exchange: connects, then puts DefineExternal[pattern,
// arguments, 0], the usage string and the symbol End, and flushes. Nonzero
// on success.
int QXInstall(link_record *link);
// DefineExternal[pattern, arguments, flag]; 1 when the link's error word is
// clear afterwards.
int _definepattern(link_record *link, const char *pattern, const char *arguments, int flag);
// The pieces of evaluation-string group number group as one string token;
// 0 for an empty group, else 1 when the error word is clear afterwards.
int _doevalstr(link_record *link, int group);

// Answers call packets; the code of the first packet that is not a call, 7
// when a call was answered just before QXDone was seen, or 0.
int QXAnswer(link_record *link);
// _QXDoCallPacket over _tramps.
int QXDoCallPacket(link_record *link);
// Dispatches one call packet (the index, then the List of arguments) to
// table[index]; a call that fails is answered with $Failed. 1 when the
// answer was written and the packet finished.
int _QXDoCallPacket(link_record *link, const tramp_entry *table, int count);
// Xfluor[E, z, v]: the real xfluor(z, v, E), or Abort[] when an abort came
// in meanwhile; 0 when the arguments cannot be read.
int _tr0(link_record *link);
// Answers a ResumePacket (its argument still to be read) with the
// EvaluatePacket that tells the peer this program is no front end, then
// passes over packets up to a SuspendPacket. 1 when the error word is clear.
int refuse_to_be_a_frontend(link_record *link);

// Have the peer evaluate a text: EvaluatePacket[ToExpression[text]]. 0 when
// QXAbort is set. QXEvaluateString also answers the peer's calls meanwhile
// and passes over its packets up to the ReturnPacket.
int QXEvaluate(link_record *link, const char *text);
int QXEvaluateString(link_record *link, const char *text);

// The default message handler: 1 (terminate) sets QXDone and QXAbort; 2
// (interrupt) and 3 (abort) set QXAbort; others are ignored. Safe in signal
// context.
void QXDefaultHandler(void *link, int32_t message, int32_t argument);

} // extern "C"

#endif
