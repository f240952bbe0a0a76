/* call_xfluor: a peer of xfluor in plain C over the public interface.
 *
 * It launches xfluor over pipes (or, with --protocol SharedMemory, over a
 * shared-memory segment), reads the installation xfluor sends, calls
 * Xfluor for each (E, Z, v), has one call fail on purpose, asks xfluor to
 * terminate, closes the link and checks the program's exit status.
 *
 *     call_xfluor [--program PATH]
 *                 [--protocol Pipes|SharedMemory|TCP|TCPIP|TCPIPNew] [E Z v]...
 *
 * With --protocol TCP it listens on a port the system chooses, for this
 * machine only, and starts xfluor itself with the options that connect it
 * there ("-linkprotocol TCP -linkmode Connect -linkname PORT@127.0.0.1").
 * TCPIP does the same over the TCP/IP device ("-linkprotocol TCPIP
 * -linkmode Listen -linkhost 127.0.0.1", xfluor given the name it reports);
 * TCPIPNew adds "-linkoptions QXUseNewTCPIPConnection" on both sides.
 * PATH defaults to the xfluor built with this example. Without triples it
 * calls Xfluor[8, 26, 1], Xfluor[13, 26, 1] (iron K alpha 1 above the K edge;
 * the first value lies below iron's near-edge threshold), Xfluor[10, 29, 2]
 * and Xfluor[25, 92, 6]. The exit status is 0 when every step went as
 * expected, 1 otherwise. */
#define _POSIX_C_SOURCE 200809L

#include "velotrix.h"

#include <errno.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <time.h>

#ifndef XFLUOR_PROGRAM
#define XFLUOR_PROGRAM "xfluor"
#endif

/* Token types as a get reports them. */
#define TOKEN_SYMBOL 0x23
#define TOKEN_REAL 0x2A
#define TOKEN_INTEGER 0x2B

/* Message code asking the peer to terminate. */
#define MESSAGE_TERMINATE 1

/* Seconds any one wait for xfluor may take before it is given up. */
#define WAIT_SECONDS 20

static struct timespec deadline;

static void arm_deadline(void)
{
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += WAIT_SECONDS;
}

static int past_deadline(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec > deadline.tv_nsec);
}

/* Called by the link between its polling intervals while it waits: a
 * nonzero answer gives the wait up, so no read can hang. */
static int give_up_after_deadline(void *cookie, yield_data *data)
{
    (void)cookie;
    (void)data;
    return past_deadline();
}

static int failures = 0;

static void fail(link_record *link, const char *what)
{
    if (link && QXError(link) != QXERR_OK)
        fprintf(stderr, "call_xfluor: %s (link error %lld: %s)\n", what, (long long)QXError(link),
                QXErrorMessage(link));
    else
        fprintf(stderr, "call_xfluor: %s\n", what);
    ++failures;
}

static int expect_string(link_record *link, const char *expected)
{
    const char *text = NULL;
    if (!QXGetString(link, &text)) {
        fail(link, "no string in the installation");
        return 0;
    }
    int same = strcmp(text, expected) == 0;
    if (!same) {
        fprintf(stderr, "call_xfluor: installation sent \"%s\" where \"%s\" belongs\n", text, expected);
        ++failures;
    }
    QXReleaseString(link, text);
    return same;
}

/* DefineExternal["Xfluor[E_Real,z_Integer,v_Integer]", "{E,z,v}", 0], the
 * usage string and End, token by token. */
static int read_installation(link_record *link)
{
    static const char pattern[] = "Xfluor[E_Real,z_Integer,v_Integer]";
    static const char arguments[] = "{E,z,v}";
    static const char usage[] = "Xfluor::usage = \"Xfluor[Energy, Z, v]\"";
    const char *head = NULL;
    int count = -1;
    if (!QXGetFunction(link, &head, &count)) {
        fail(link, "no installation from xfluor");
        return 0;
    }
    int good = strcmp(head, "DefineExternal") == 0 && count == 3;
    if (!good)
        fprintf(stderr, "call_xfluor: installation begins %s[%d arguments]\n", head, count);
    QXReleaseSymbol(link, head);
    if (!good) {
        ++failures;
        return 0;
    }
    int flag = -1;
    if (!expect_string(link, pattern) || !expect_string(link, arguments))
        return 0;
    if (!QXGetInteger(link, &flag) || flag != 0) {
        fail(link, "the definition's flag is not 0");
        return 0;
    }
    if (!expect_string(link, usage))
        return 0;
    const char *end = NULL;
    if (!QXGetSymbol(link, &end)) {
        fail(link, "no End after the installation");
        return 0;
    }
    good = strcmp(end, "End") == 0;
    QXReleaseSymbol(link, end);
    if (!good) {
        fail(link, "the installation does not close with End");
        return 0;
    }
    printf("installed: DefineExternal[\"%s\", \"%s\", 0]\n", pattern, arguments);
    printf("           %s\n", usage);
    return 1;
}

/* CallPacket[index, List[E, Z, v]]. */
static int send_call(link_record *link, int index, double E, int Z, int v)
{
    return QXPutFunction(link, "CallPacket", 2) && QXPutInteger(link, index) && QXPutFunction(link, "List", 3) &&
           QXPutReal(link, E) && QXPutInteger(link, Z) && QXPutInteger(link, v) && QXEndPacket(link);
}

/* The answer packet: 1 with *value for a real, 0 for $Failed, -1 for
 * anything else or a failed read. */
static int read_answer(link_record *link, double *value)
{
    int kind = -1;
    int type = QXGetType(link);
    if (type == TOKEN_REAL || type == TOKEN_INTEGER) {
        if (QXGetReal(link, value))
            kind = 1;
    } else if (type == TOKEN_SYMBOL) {
        const char *symbol = NULL;
        if (QXGetSymbol(link, &symbol)) {
            if (strcmp(symbol, "$Failed") == 0)
                kind = 0;
            QXReleaseSymbol(link, symbol);
        }
    }
    if (!QXNewPacket(link))
        kind = -1;
    return kind;
}

/* The worked values of iron's K alpha 1 line, to four significant figures. */
static int check_worked_value(double E, int Z, int v, double x)
{
    static const struct {
        double E;
        int Z, v;
        double x;
    } worked[] = {{8.0, 26, 1, 32.534}, {13.0, 26, 1, 8.5873}};
    for (size_t i = 0; i < sizeof worked / sizeof worked[0]; ++i)
        if (worked[i].E == E && worked[i].Z == Z && worked[i].v == v)
            return fabs(x - worked[i].x) <= 1e-4 * worked[i].x;
    return 1;
}

static int call(link_record *link, double E, int Z, int v)
{
    double x = 0.0;
    arm_deadline();
    if (!send_call(link, 0, E, Z, v)) {
        fail(link, "the call could not be sent");
        return 0;
    }
    if (read_answer(link, &x) != 1) {
        fail(link, "xfluor did not answer with a real");
        return 0;
    }
    printf("Xfluor[%g, %d, %d] = %.10g\n", E, Z, v, x);
    if (!check_worked_value(E, Z, v, x)) {
        fail(NULL, "the value differs from the worked value");
        return 0;
    }
    return 1;
}

/* Function index 1 does not exist: the answer is $Failed. */
static int call_missing_function(link_record *link)
{
    double x = 0.0;
    arm_deadline();
    if (!send_call(link, 1, 8.0, 26, 1)) {
        fail(link, "the call could not be sent");
        return 0;
    }
    if (read_answer(link, &x) != 0) {
        fail(link, "a call of function 1 was not answered with $Failed");
        return 0;
    }
    printf("CallPacket[1, {8, 26, 1}] = $Failed (xfluor installs function 0 only)\n");
    return 1;
}

/* Waits up to WAIT_SECONDS for the child; -1 when it did not end in time
 * (it is killed then). */
static int wait_for_exit(pid_t child, int *status)
{
    arm_deadline();
    for (;;) {
        pid_t got = waitpid(child, status, WNOHANG);
        if (got == child)
            return 0;
        if (got < 0 && errno != EINTR)
            return -1;
        if (past_deadline()) {
            kill(child, SIGKILL);
            waitpid(child, status, 0);
            return -1;
        }
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
}

static int parse_triple(char **words, double *E, int *Z, int *v)
{
    char *end = NULL;
    *E = strtod(words[0], &end);
    if (end == words[0] || *end)
        return 0;
    long z = strtol(words[1], &end, 10);
    if (end == words[1] || *end || z < -1000000 || z > 1000000)
        return 0;
    long line = strtol(words[2], &end, 10);
    if (end == words[2] || *end || line < -1000000 || line > 1000000)
        return 0;
    *Z = (int)z;
    *v = (int)line;
    return 1;
}

/* Launches xfluor over pipes or shared memory (the protocol): the link,
 * with the program's process id in *pid, or NULL. */
static link_record *launch(environment_record *env, const char *program, const char *protocol, pid_t *pid)
{
    /* The link name is the command the device runs; quoted, so that a path
     * with blanks stays one word. */
    size_t room = strlen(program) + 3;
    char *name = malloc(room);
    if (!name || strchr(program, '\'')) {
        fprintf(stderr, "call_xfluor: cannot launch %s\n", program);
        free(name);
        return NULL;
    }
    snprintf(name, room, "'%s'", program);
    char *options[] = {"-linkprotocol", (char *)protocol, "-linkmode", "Launch", "-linkname", name, NULL};
    int64_t error = QXERR_OK;
    link_record *link = QXOpenArgcArgv(env, 6, options, &error);
    free(name);
    if (!link) {
        fprintf(stderr, "call_xfluor: xfluor could not be launched: %s\n", QXErrorString(env, error));
        return NULL;
    }
    int32_t child = 0;
    int64_t size = sizeof child;
    if (!QXDeviceInformation(link, QXDEVICE_INFO_GET_CHILD_PID, &child, &size) || child <= 0)
        fail(link, "no process id for xfluor");
    *pid = child;
    return link;
}

/* The roads that listen here and start xfluor with Connect options: the
 * protocol word given to --protocol, the options this side listens with,
 * and xfluor's protocol and link options (NULL: none). */
struct listen_road {
    const char *word;
    const char *listen;
    const char *protocol;
    const char *link_options;
};

static const struct listen_road listen_roads[] = {
    {"TCP", "-linkprotocol TCP -linkmode Listen -linkoptions QXLocallyVisible", "TCP", NULL},
    {"TCPIP", "-linkprotocol TCPIP -linkmode Listen -linkhost 127.0.0.1", "TCPIP", NULL},
    {"TCPIPNew", "-linkprotocol TCPIP -linkmode Listen -linkhost 127.0.0.1 -linkoptions QXUseNewTCPIPConnection",
     "TCPIP", "QXUseNewTCPIPConnection"},
};

static const struct listen_road *listen_road_named(const char *word)
{
    for (size_t i = 0; i < sizeof listen_roads / sizeof listen_roads[0]; ++i)
        if (strcmp(listen_roads[i].word, word) == 0)
            return &listen_roads[i];
    return NULL;
}

/* Listens on a port the system chooses, for this machine only, and starts
 * xfluor with the options that connect it there: the link, with xfluor's
 * process id in *pid, or NULL. */
static link_record *start_listening(environment_record *env, const struct listen_road *road, const char *program,
                                    pid_t *pid)
{
    int64_t error = QXERR_OK;
    link_record *link = QXOpenString(env, road->listen, &error);
    if (!link) {
        fprintf(stderr, "call_xfluor: cannot listen over %s: %s\n", road->protocol, QXErrorString(env, error));
        return NULL;
    }
    /* A TCP link's name is the port, an at sign and this host's name; a
     * TCPIP link's names the host it listens on, 127.0.0.1. */
    char name[128];
    if (strcmp(road->protocol, "TCP") == 0)
        snprintf(name, sizeof name, "%ld@127.0.0.1", strtol(QXLinkName(link), NULL, 10));
    else
        snprintf(name, sizeof name, "%s", QXLinkName(link));
    char *arguments[] = {(char *)program, "-linkprotocol", (char *)road->protocol, "-linkmode", "Connect",
                         "-linkname", name, road->link_options ? "-linkoptions" : NULL,
                         (char *)road->link_options, NULL};
    pid_t child = fork();
    if (child == 0) {
        execv(program, arguments);
        _exit(127);
    }
    if (child < 0) {
        fail(link, "xfluor could not be started");
        QXClose(link);
        return NULL;
    }
    *pid = child;
    return link;
}

int main(int argc, char **argv)
{
    const char *program = XFLUOR_PROGRAM;
    const char *protocol = "Pipes";
    int first = 1;
    while (argc - first >= 2 && strncmp(argv[first], "--", 2) == 0) {
        if (strcmp(argv[first], "--program") == 0)
            program = argv[first + 1];
        else if (strcmp(argv[first], "--protocol") == 0)
            protocol = argv[first + 1];
        else
            break;
        first += 2;
    }
    const struct listen_road *road = listen_road_named(protocol);
    if ((argc - first) % 3 != 0 ||
        (!road && strcmp(protocol, "Pipes") != 0 && strcmp(protocol, "SharedMemory") != 0)) {
        fprintf(stderr, "usage: call_xfluor [--program PATH] [--protocol Pipes|SharedMemory|TCP|TCPIP|TCPIPNew] [E Z v]...\n");
        return 2;
    }

    /* The library reaps the children it launched from its SIGCHLD handler.
     * With SIGCHLD blocked here, before the library starts any thread, it is
     * blocked in every thread and xfluor's exit status stays for waitpid. */
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, NULL);

    environment_record *env = QXInitialize(NULL);
    if (!env) {
        fprintf(stderr, "call_xfluor: the library did not start\n");
        return 1;
    }

    pid_t pid = 0;
    link_record *link = road ? start_listening(env, road, program, &pid) : launch(env, program, protocol, &pid);
    if (!link) {
        QXDeinitialize(env);
        return 1;
    }
    QXSetYieldFunction(link, give_up_after_deadline);

    arm_deadline();
    if (QXConnect(link) != 1)
        fail(link, "the link to xfluor did not connect");
    else if (read_installation(link)) {
        if (argc > first) {
            for (int i = first; i + 2 < argc; i += 3) {
                double E;
                int Z, v;
                if (!parse_triple(argv + i, &E, &Z, &v)) {
                    fprintf(stderr, "call_xfluor: not an (E, Z, v) triple: %s %s %s\n", argv[i], argv[i + 1],
                            argv[i + 2]);
                    ++failures;
                    continue;
                }
                call(link, E, Z, v);
            }
        } else {
            call(link, 8.0, 26, 1);
            call(link, 13.0, 26, 1);
            call(link, 10.0, 29, 2);
            call(link, 25.0, 92, 6);
        }
        call_missing_function(link);
    }

    /* Terminate, then close: xfluor finishes what it was doing, sees the end
     * of the link and exits with status 0. */
    if (!QXPutMessage(link, MESSAGE_TERMINATE))
        fail(link, "the terminate message could not be sent");
    QXClose(link);
    QXDeinitialize(env);

    if (pid > 0) {
        int status = 0;
        if (wait_for_exit(pid, &status) != 0) {
            fail(NULL, "xfluor did not exit in time");
        } else if (WIFEXITED(status)) {
            printf("xfluor exited with status %d\n", WEXITSTATUS(status));
            if (WEXITSTATUS(status) != 0)
                fail(NULL, "xfluor's exit status is not 0");
        } else {
            fprintf(stderr, "call_xfluor: xfluor ended by signal %d\n", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
