/* A program built against an installed libvelotrix: it sees velotrix.h alone,
 * opens a loopback link, moves an integer through it and ends.
 * Exits 0 when the integer came back. */
#include <velotrix.h>

#include <stdio.h>

int main(void)
{
    environment_record *env = QXInitialize(NULL);
    int64_t error = 0;
    link_record *link = env ? QXLoopbackOpen(env, &error) : NULL;
    int value = 0;
    int ok = link && QXPutInteger(link, 1234567) && QXGetInteger(link, &value) && value == 1234567;
    if (link)
        QXClose(link);
    if (env)
        QXDeinitialize(env);
    printf("%s: %d\n", ok ? "moved" : "failed", value);
    return ok ? 0 : 1;
}
